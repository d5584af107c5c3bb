/*
 * Holds a catalogue of the lines the service prints for its operator and uses it in two ways:
 * LevelOfLine finds the level of a printed line from the row that fits it best, and
 * OperatorLinesTable writes the rows out as a Markdown table. Both read the one vector that
 * OperatorLines builds on first use. Most rows are written out here, while those for request
 * fields are taken from the field lists of the models. Since an exact row wins over a prefix or
 * suffix, and a longer text over a shorter one, rows may overlap and be ordered for the reader.
 */
#include "utils/operator_lines.hpp"

#include "lib/core/markdown.hpp"
#include "models/requests.hpp"

namespace utils {

namespace {

using lib::process::Level;
using lib::process::Stream;

constexpr std::optional<Stream> kStdout = Stream::kStdout;
constexpr std::optional<Stream> kStderr = Stream::kStderr;
// An empty stream fits both streams in LevelOfLine and is shown as "either" in the table.
constexpr std::optional<Stream> kEither = std::nullopt;

// The lines a failing request field prints, as the request records declare them.
template <class Fields>
void AddFieldLines(const Fields& fields, std::vector<OperatorLine>& into) {
  for (const auto& field : fields) {
    // A field without a line has nothing to list, and an exact row with empty text would claim
    // every blank line printed to stdout.
    if (field.line.empty()) continue;
    into.push_back({field.line, LineMatch::kExact, kStdout, Level::kInfo,
                    "a registration refused: this field is not valid (400 `InvalidInput`)"});
  }
}

// The text of a row has to equal what the service prints, character for character, including
// uneven spelling and spacing such as "Internal Log :Fail" or the two spaces after "isOTPMatch:".
// When a message changes at the place that prints it, its row has to change too, or the line falls
// back to the info level and the table shows text that is no longer printed. The order of the rows
// is the order of the table.
std::vector<OperatorLine> MakeCatalogue() {
  // Some rows share their text on purpose. "migrate: " stands twice and the stream decides: info
  // on stdout, fatal on stderr. "Internal log: Error find preuser fail " is an error as a prefix,
  // but the exact row for the missing document turns that one case into info. The rows with
  // kShown, such as "NAME is not set", are patterns for the reader, where NAME stands for a
  // setting.
  std::vector<OperatorLine> lines = {
      // Start-up and stopping.
      {"MongoDB is ready", LineMatch::kExact, kStdout, Level::kInfo,
       "start-up reached MongoDB (a ping of the primary answered)"},
      {"Redis is ready", LineMatch::kExact, kStdout, Level::kInfo, "start-up reached Redis"},
      {"Listening on ", LineMatch::kPrefix, kStderr, Level::kInfo,
       "the API listener is open on that address"},
      {"Management listening on ", LineMatch::kPrefix, kStderr, Level::kInfo,
       "the management listener is open on that address"},
      {"hello", LineMatch::kExact, kStdout, Level::kDebug,
       "start-up's greeting, and a verification request begun"},
      {"`.env` line ", LineMatch::kPrefix, kStderr, Level::kWarn,
       "`.env` sets a name that is no setting of the service, or one read from the environment "
       "only"},
      {"service manager notification: ", LineMatch::kPrefix, kStderr, Level::kWarn,
       "a notification to the service manager (`NOTIFY_SOCKET`) could not be sent"},
      {"Redis primary is now ", LineMatch::kPrefix, kStderr, Level::kInfo,
       "the sentinels named a new Redis primary, which the service now uses"},
      {"Shutting down", LineMatch::kExact, kStderr, Level::kInfo,
       "SIGTERM or SIGINT: the listener closed, the requests read are being answered"},
      {"Stopped", LineMatch::kExact, kStderr, Level::kInfo, "every request was answered; exit 0"},
      {"Stopped with ", LineMatch::kPrefix, kStderr, Level::kError,
       "`SHUTDOWN_TIMEOUT` passed with requests unanswered; exit 1"},
      {" output lines dropped", LineMatch::kSuffix, kEither, Level::kWarn,
       "the stream's reader fell behind or went away and that many lines were lost"},
      // Start-up failures.
      {"No .env file found", LineMatch::kExact, kStdout, Level::kFatal,
       "there is no `.env` in the working directory; the panic follows"},
      {"Redis URI: ", LineMatch::kPrefix, kStdout, Level::kFatal,
       "a required setting is missing: what `REDIS_URI` holds (password masked)"},
      {"API test Port: ", LineMatch::kPrefix, kStdout, Level::kFatal,
       "a required setting is missing: what `API_TEST_PORT` holds"},
      {"Mongodb Uri: ", LineMatch::kPrefix, kStdout, Level::kFatal,
       "a required setting is missing: what `MONGO_URI` holds (password masked)"},
      {"Error in some value", LineMatch::kExact, kStderr, Level::kFatal,
       "required settings are missing; a line `NAME is not set` for each follows; exit 1"},
      {"NAME is not set", LineMatch::kShown, kStderr, Level::kFatal,
       "that required setting is unset or empty"},
      {"EMAIL_VERIFY_SECRET is not set: ", LineMatch::kPrefix, kStderr, Level::kFatal,
       "the secret is missing from the process environment; exit 1"},
      {"NAME: why", LineMatch::kShown, kStderr, Level::kFatal,
       "that setting's value is refused, and why; exit 1"},
      {"MANAGEMENT_ADDR must differ from API_TEST_PORT", LineMatch::kExact, kStderr, Level::kFatal,
       "both listeners were given one address; exit 1"},
      {"listen tcp", LineMatch::kPrefix, kStderr, Level::kFatal,
       "a listener's address is not valid or cannot be bound; exit 1"},
      {"panic: ", LineMatch::kPrefix, kStderr, Level::kFatal,
       "start-up could not go on (a store did not answer, a URL is not valid): the cause and a "
       "trace; exit 2"},
      {"MongoDB at ", LineMatch::kPrefix, kStderr, Level::kFatal,
       "after a panic: which MongoDB (`MONGO_URI`) failed, and how"},
      {"Redis at ", LineMatch::kPrefix, kStderr, Level::kFatal,
       "after a panic: which Redis (`REDIS_URI`) failed, and how"},
      {"accept tcp ", LineMatch::kPrefix, kStderr, Level::kFatal,
       "the listener failed in a way that accepting again cannot mend; exit 1"},
      {"http: accepting failed: ", LineMatch::kPrefix, kStderr, Level::kFatal,
       "accepting connections failed; exit 1"},
      // Serving: faults of the service itself.
      {"http: panic serving ", LineMatch::kPrefix, kStderr, Level::kError,
       "a fault while serving a connection, which was closed; the process goes on"},
      {"http: status ", LineMatch::kPrefix, kStderr, Level::kError,
       "a handler set a second status; the first was kept"},
      // Registration.
      {"counter ", LineMatch::kPrefix, kStdout, Level::kDebug,
       "a registration stored: the address's registration count"},
      {"timerCreate ", LineMatch::kPrefix, kStdout, Level::kDebug,
       "a registration stored: when, before the 20-second wait"},
      {"Internal Log: Internal error", LineMatch::kExact, kStdout, Level::kError,
       "a registration's existence check failed in MongoDB (500)"},
      {"Internal Log: Email or username already had register", LineMatch::kExact, kStdout,
       Level::kInfo, "a registration refused: the name or address has an account (400)"},
      {"Internal Log: Can not connect to redis server", LineMatch::kExact, kStdout, Level::kError,
       "a registration failed: the watched Redis refused the connection (500)"},
      {"Internal Log: Can't get data from redis or data not exist or first time register",
       LineMatch::kExact, kStdout, Level::kDebug,
       "a registration: the address has no passcode record yet"},
      {"Internal Log: Rate limit send verify mail", LineMatch::kExact, kStdout, Level::kInfo,
       "a registration refused: a verification e-mail went out less than a minute ago (429)"},
      {"Internal log: Registration abandoned, the client closed the connection", LineMatch::kExact,
       kStdout, Level::kInfo, "a registration dropped: its client went away before it was stored"},
      {"Internal log: Registration refused, hashing queue full", LineMatch::kExact, kStdout,
       Level::kWarn, "a registration refused: the hashing queue is full (503 `ServiceBusy`)"},
      {"Internal Log: Can't connect to mongodb", LineMatch::kExact, kStdout, Level::kError,
       "a registration failed: the pre-user lookup found MongoDB closed (500)"},
      {"Internal Log: Can't look up preuser: ", LineMatch::kPrefix, kStdout, Level::kError,
       "a registration failed: the pre-user lookup failed, and how (500)"},
      {"Internal Log :Fail to hash password", LineMatch::kExact, kStdout, Level::kInfo,
       "a registration refused: the hasher refused the password (400), or failed (500)"},
      {"Internal Log: Can't Insert Data To PreUser", LineMatch::kExact, kStdout, Level::kError,
       "a registration failed: the pre-user insert failed (500)"},
      {"Internal log: Update document fail", LineMatch::kExact, kStdout, Level::kError,
       "a repeat registration failed: the pre-user update failed (500)"},
      {"Internal log: Can't count client requests: ", LineMatch::kPrefix, kStdout, Level::kError,
       "a client limit could not be counted in Redis; the request goes on"},
      {"Internal log: Client limit exceeded", LineMatch::kExact, kStdout, Level::kInfo,
       "a request refused: its client is over its limit (429 `TooManyRequests`)"},
      // Verification.
      {"Internal log: UUID not valid", LineMatch::kExact, kStdout, Level::kInfo,
       "a verification refused: the UUID is not valid (400)"},
      {"Internal log: Error decrypt token fail ", LineMatch::kPrefix, kStdout, Level::kInfo,
       "a link verification refused: the token is not valid, and why"},
      {"Internal log: Error find preuser fail ", LineMatch::kPrefix, kStdout, Level::kError,
       "a link verification failed: the pre-user lookup failed, and how (500)"},
      {"Internal log: Error find preuser fail mongo: no documents in result", LineMatch::kExact,
       kStdout, Level::kInfo, "a link verification refused: no pending account has the address"},
      {"Internal log: Error token is not valid to use", LineMatch::kExact, kStdout, Level::kInfo,
       "a link verification refused: the token is older than the latest registration"},
      {"Internal log: Account already verify", LineMatch::kExact, kStdout, Level::kInfo,
       "a verification refused: the account is already active"},
      {"Internal log: Can't get preuser data", LineMatch::kExact, kStdout, Level::kInfo,
       "a verification refused: no pending account has the address"},
      {"Internal log: Can't get preuser data: ", LineMatch::kPrefix, kStdout, Level::kError,
       "a verification failed: the pre-user lookup failed, and how (500)"},
      {"Internal log: UUID is invalid", LineMatch::kExact, kStdout, Level::kInfo,
       "a verification refused: the pending account's UUID is another (400 `UUIDInvalid`)"},
      {"Internal log: Can't insert user data: ", LineMatch::kPrefix, kStdout, Level::kError,
       "an activation failed: the user insert failed, and how (500)"},
      {"Internal log: Can't clear OTP failures: ", LineMatch::kPrefix, kStdout, Level::kError,
       "after an activation: the address's wrong-passcode count could not be deleted"},
      {"Internal log: Success verify account", LineMatch::kExact, kStdout, Level::kInfo,
       "an account activated"},
      {"Internal log: Email not valid", LineMatch::kExact, kStdout, Level::kInfo,
       "a passcode verification refused: the address has no passcode record"},
      {"Internal log: Email not valid: ", LineMatch::kPrefix, kStdout, Level::kError,
       "a passcode verification failed: reading the passcode record failed, and how (500)"},
      {"Internal log: Can't count OTP attempts: ", LineMatch::kPrefix, kStdout, Level::kError,
       "a passcode verification failed: the attempt could not be counted in Redis (500)"},
      {"Internal log: OTP failures of the address exceeded", LineMatch::kExact, kStdout,
       Level::kInfo, "a passcode refused: the address's guess budget is spent (429)"},
      {"Internal log: OTP attempts exceeded", LineMatch::kExact, kStdout, Level::kInfo,
       "a passcode refused: five comparisons of this record were made (429)"},
      {"Internal log: OTP is not match", LineMatch::kExact, kStdout, Level::kInfo,
       "a passcode refused: it is wrong (400)"},
      {"Internal log: Can't give back an OTP failure: ", LineMatch::kPrefix, kStdout, Level::kError,
       "a right passcode's counted failure could not be given back in Redis"},
      {"isOTPMatch:  ", LineMatch::kPrefix, kStdout, Level::kDebug,
       "a passcode compared: `true` or `false`"},
      // The access log.
      {"{\"time\":", LineMatch::kPrefix, kStderr, Level::kInfo,
       "a request answered, as a JSON object (`ACCESS_LOG=json`)"},
      // The migration command.
      {"migrate: ", LineMatch::kPrefix, kStdout, Level::kInfo,
       "`account-service migrate`: an index created or found in place, and the end"},
      {"migrate: ", LineMatch::kPrefix, kStderr, Level::kFatal,
       "`account-service migrate` stopped: what stands in the way and how to resolve it; exit 1"},
  };
  // The field lines come last and are taken from the lists the requests are declared with, so a
  // field added there appears in the catalogue without a change here. Should two lists declare the
  // same line, it gets two rows of equal level, and the level found stays the same.
  AddFieldLines(models::kCreateUserFields, lines);
  AddFieldLines(models::kLinkVerifyFields, lines);
  AddFieldLines(models::kOTPVerifyFields, lines);
  return lines;
}

// The comparison is by bytes and case-sensitive, and a prefix or suffix row also fits a line with
// nothing beyond its text. A kShown row never fits, because its text is a pattern and not
// something printed. The switch has no default, so a compiler can warn when a new kind of match is
// not handled, and the return after it covers values outside the enumeration.
bool Matches(const OperatorLine& row, std::string_view text) {
  switch (row.match) {
    case LineMatch::kExact:
      return text == row.text;
    case LineMatch::kPrefix:
      return text.starts_with(row.text);
    case LineMatch::kSuffix:
      return text.ends_with(row.text);
    case LineMatch::kShown:
      return false;
  }
  return false;
}

// The line as the table shows it: in code, with "…" where the detail stands.
std::string ShownLine(const OperatorLine& row) {
  // The cell text is prepared and marked first and fenced last, so that the search for a backtick
  // sees what will stand inside the fence. "Stopped with " is shown as "Stopped with …", and "
  // output lines dropped" as "N output lines dropped", where N stands for the number in front.
  std::string text = lib::markdown_cell(row.text);
  if (row.match == LineMatch::kPrefix) text += "…";
  if (row.match == LineMatch::kSuffix) text = "N" + text;
  // Markdown ends a code span at the first run of backticks as long as the opening one, so text
  // holding a single backtick needs a double fence. The space keeps a backtick at the edge of the
  // text, as in the row for the .env file, from joining the fence.
  const std::string_view fence = text.find('`') == std::string::npos ? "`" : "`` ";
  // A size of 1 means the single backtick; the other fence is three characters long and is closed
  // in mirrored order, with the space first.
  const std::string_view closing = fence.size() == 1 ? "`" : " ``";
  return std::string(fence) + text + std::string(closing);
}

}  // namespace

// The static is built at the first call, once even when several threads call together, and is
// constant afterwards. Callers may therefore keep the reference, and pointers to its rows, until
// the process ends.
const std::vector<OperatorLine>& OperatorLines() {
  static const std::vector<OperatorLine> catalogue = MakeCatalogue();
  return catalogue;
}

// The search goes through all rows unless an exact one fits. For "Internal log: Error find preuser
// fail mongo: no documents in result" on stdout, the prefix row is remembered first with the level
// error, then the exact row returns info. With any other reason after the prefix, no exact row
// fits and the line stays an error.
lib::process::Level LevelOfLine(Stream stream, std::string_view text) {
  const OperatorLine* best = nullptr;
  for (const OperatorLine& row : OperatorLines()) {
    // The stream is checked before the text, so a row for the other stream can neither win nor
    // hide a shorter row that fits.
    if ((row.stream && *row.stream != stream) || !Matches(row, text)) continue;
    if (row.match == LineMatch::kExact) return row.level;
    // The longest text is the most specific description of the line. Between rows of equal length
    // the earlier one stays, because the comparison is strict.
    if (best == nullptr || row.text.size() > best->text.size()) best = &row;
  }
  // A line that no row describes counts as info, so every text gets a level, including messages
  // not yet in the catalogue.
  return best ? best->level : Level::kInfo;
}

std::string OperatorLinesTable() {
  // The four headings have to keep the order in which the loop below joins its cells: line,
  // stream, level, meaning.
  std::string text = "| Line | Stream | Level | Meaning |\n|---|---|---|---|\n";
  for (const OperatorLine& row : OperatorLines()) {
    const std::string stream =
        row.stream ? std::string(lib::process::stream_name(*row.stream)) : "either";
    // The line has already passed through markdown_cell in ShownLine, so only the meaning needs it
    // here. The stream and level are fixed names and go in as they are.
    text += "| " + ShownLine(row) + " | " + stream + " | " +
            std::string(lib::process::level_name(row.level)) + " | " +
            lib::markdown_cell(row.meaning) + " |\n";
  }
  return text;
}

}  // namespace utils
