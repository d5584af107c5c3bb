/*
 * Checks the header rules that settle how a request is framed. framing_fault judges a parsed
 * header by its Host and Transfer-Encoding fields, while sent_field and sent_value read a field
 * from text as it was sent. The last test joins parsed and unparsed input: the fields that a
 * stopped parser has read and the text it left become one header, which a second parser must
 * accept.
 */
#include "lib/http/framing.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lib::http {
namespace {

namespace bhttp = boost::beast::http;

// Uses `insert`, which keeps repeated names side by side, where `set` would leave one and the
// repeated Host cases would test nothing. A version other than "1.0" counts as 1.1.
bhttp::request_header<> header(std::string_view version,
                               const std::vector<std::pair<std::string, std::string>>& fields) {
  bhttp::request_header<> h;
  h.method(bhttp::verb::get);
  h.target("/");
  h.version(version == "1.0" ? 10 : 11);
  for (const auto& [name, value] : fields) h.insert(name, value);
  return h;
}

TEST(Framing, FindsTheFaultsTheCommonServersRefuse) {
  using F = std::optional<FramingFault>;
  struct Case {
    std::string name;
    std::string version;
    std::vector<std::pair<std::string, std::string>> fields;
    F fault;
  };
  const Case cases[] = {
      {"a Host", "1.1", {{"Host", "a"}}, std::nullopt},
      {"an empty Host", "1.1", {{"Host", ""}}, std::nullopt},
      {"no Host", "1.1", {}, FramingFault::kMissingHost},
      {"no Host on HTTP/1.0", "1.0", {}, std::nullopt},
      {"two Hosts", "1.1", {{"Host", "a"}, {"host", "a"}}, FramingFault::kRepeatedHost},
      {"two Hosts on HTTP/1.0", "1.0", {{"Host", "a"}, {"Host", "b"}}, FramingFault::kRepeatedHost},
      {"chunked", "1.1", {{"Host", "a"}, {"Transfer-Encoding", "chunked"}}, std::nullopt},
      {"CHUNKED", "1.1", {{"Host", "a"}, {"transfer-encoding", "CHUNKED"}}, std::nullopt},
      {"chunked, identity",
       "1.1",
       {{"Host", "a"}, {"Transfer-Encoding", "chunked, identity"}},
       FramingFault::kUnsupportedTransferEncoding},
      {"gzip, chunked",
       "1.1",
       {{"Host", "a"}, {"Transfer-Encoding", "gzip, chunked"}},
       FramingFault::kUnsupportedTransferEncoding},
      {"xchunked",
       "1.1",
       {{"Host", "a"}, {"Transfer-Encoding", "xchunked"}},
       FramingFault::kUnsupportedTransferEncoding},
      {"empty coding",
       "1.1",
       {{"Host", "a"}, {"Transfer-Encoding", ""}},
       FramingFault::kUnsupportedTransferEncoding},
      {"two codings fields",
       "1.1",
       {{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       FramingFault::kUnsupportedTransferEncoding},
      {"gzip on HTTP/1.0", "1.0", {{"Transfer-Encoding", "gzip"}}, std::nullopt},
      {"codings before the missing Host",
       "1.1",
       {{"Transfer-Encoding", "gzip"}},
       FramingFault::kUnsupportedTransferEncoding},
      {"repeated Host before the codings",
       "1.1",
       {{"Host", "a"}, {"Host", "a"}, {"Transfer-Encoding", "gzip"}},
       FramingFault::kRepeatedHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(framing_fault(header(c.version, c.fields)), c.fault);
  }
}

// A field counts as whole only once the text after its line break shows that no folded line
// follows, so "X: a\r\n" at the end of the input yields nothing. A blank line alone is no field
// either.
TEST(Framing, ReadsSentFieldsAsTheParserReadsThem) {
  struct Case {
    std::string text;
    std::optional<std::string> name;  // nothing: no whole field
    // The raw field with its folds and its last line break, so that it can be copied unchanged.
    std::string bytes;
    // Trimmed, with each fold inside it and the blanks around that fold turned into one space:
    // "a\r\n  b \r\n\tc" reads "a b c". Blank folded lines at either end add nothing.
    std::string value;
  };
  const Case cases[] = {
      {"Host: a\r\n\r\n", "Host", "Host: a\r\n", "a"},
      {"Transfer-Encoding:chunked \t\r\nX: 1\r\n", "Transfer-Encoding",
       "Transfer-Encoding:chunked \t\r\n", "chunked"},
      {"X: a\r\n  b \r\n\tc\r\n\r\n", "X", "X: a\r\n  b \r\n\tc\r\n", "a b c"},
      {"X:\r\n chunked\r\n \r\n\r\n", "X", "X:\r\n chunked\r\n \r\n", "chunked"},
      {"X: a\r\n", std::nullopt, "", ""},
      {"X: a", std::nullopt, "", ""},
      {"\r\n", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<SentField> field = sent_field(c.text);
    ASSERT_EQ(field.has_value(), c.name.has_value());
    if (!field) continue;
    EXPECT_EQ(field->name, *c.name);
    EXPECT_EQ(field->bytes, c.bytes);
    EXPECT_EQ(sent_value(*field), c.value);
  }
}

// What a parser read of an HTTP/1.0 header before it stopped at a Transfer-Encoding conflict,
// and the rest as sent, make one header without the field that a new parser reads whole.
TEST(Framing, RebuildsAnHttp10HeaderWithoutItsTransferEncoding) {
  // The first Transfer-Encoding is among the fields already parsed when Content-Length brings the
  // conflict. The second, folded over two lines, is in the text not yet read, so both sources have
  // to be filtered.
  const std::string sent =
      "POST /a?b HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n"
      "Content-Length: 3\r\nTransfer-Encoding:\r\n gzip\r\nX-B:  2 \r\n\r\n";
  bhttp::request_parser<bhttp::string_body> first;
  boost::system::error_code ec;
  const std::size_t used = first.put(boost::asio::buffer(sent), ec);
  ASSERT_EQ(ec, bhttp::error::bad_content_length);
  // `used` marks where the parser stopped, so the text from there on joins its fields without a
  // gap or a repeat. X-B keeps its two spaces because that part is copied as sent.
  const std::string header = without_transfer_encoding(first.get(), sent.substr(used));
  EXPECT_EQ(header,
            "POST /a?b HTTP/1.0\r\nHost: x\r\nX-A: 1\r\nContent-Length: 3\r\nX-B:  2 \r\n\r\n");

  bhttp::request_parser<bhttp::string_body> again;
  again.put(boost::asio::buffer(header), ec);
  ASSERT_FALSE(ec) << ec.message();
  // The text holds none of the 3 body bytes, so only the header can be complete.
  EXPECT_TRUE(again.is_header_done());
  EXPECT_EQ(again.content_length().value_or(0), 3u);
}

}  // namespace
}  // namespace lib::http
