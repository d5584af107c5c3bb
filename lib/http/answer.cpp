/*
 * Commits the status once, the first call winning, and collects body bytes in memory; a write
 * without a status commits 200 and reports success.
 */
#include "lib/http/answer.hpp"

#include "lib/process/logger.hpp"

namespace lib::http {

void Answer::write_status(int status) {
  if (committed_) {
    process::log_line("http: status " + std::to_string(status) +
                      " ignored, the answer was already sent with status " +
                      std::to_string(status_));
    return;
  }
  status_ = status;
  committed_ = true;
}

Status Answer::write(std::string_view bytes) {
  if (!committed_) write_status(200);
  body_.append(bytes);
  return {};
}

}  // namespace lib::http
