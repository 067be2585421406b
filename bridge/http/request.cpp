/*
 * Drives http-parser over the bytes of one request: its callbacks gather the URL, the headers and
 * the body into the RequestReader, and one that sets refusal_ and returns nonzero stops the parse.
 * read() then turns what the callbacks left (complete_, refusal_, reason_) and the parser's own
 * error into a Step. After Whole comes check(), which alone fills path_, and then the accessors,
 * which look at the gathered headers or at the parser's state. reset() empties all of it, so the
 * next request on the connection needs it first.
 */
#include "http/request.h"

#include <http_parser.h>

#include "core/command_words.h"

namespace ostrak::bridge {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gathers six bits a character and puts out a byte as soon as eight are held: "TWE=" gives 19, 22
// and 4, so 'M' after the second character, 'a' after the third, and two bits left over that are
// dropped. '=' ends the text, and missing padding is accepted; any other foreign character makes
// the whole result empty.
std::string base64Decode(std::string_view in) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return {};
    bits = (bits << 6) | static_cast<unsigned>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> decodePath(std::string_view target) {
  // The query goes before decoding, so that a '?' written as %3F stays in the path.
  target = target.substr(0, target.find('?'));
  if (target.empty() || target[0] != '/') return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      // Both digits must lie inside the target: in "/a%4" i is 2 and the size 4, so it is refused.
      if (i + 2 >= target.size()) return std::nullopt;
      const int hi = hexDigit(target[i + 1]), lo = hexDigit(target[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Checked after decoding, so %00 and %0A are caught like raw bytes. Without the cast, a signed
    // char would make UTF-8 bytes from 0x80 up negative and refuse them.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    out += c;
  }
  return out;
}

// http-parser and its callbacks: into the reader, with its limits as the
// bytes come.
struct RequestReader::Parser {
  http_parser p{};

  static RequestReader& of(http_parser* p) { return *static_cast<RequestReader*>(p->data); }
  // Counts the bytes of URL, names and values together, not the colons and line ends between them;
  // exactly limits_.head still passes.
  static int head(RequestReader& r, std::size_t n) {
    r.headBytes_ += n;
    if (r.headBytes_ <= r.limits_.head) return 0;
    r.refusal_ = 431;
    return 1;
  }
  static int onUrl(http_parser* p, const char* at, std::size_t n) {
    auto& r = of(p);
    r.url_.append(at, n);
    if (r.url_.size() > r.limits_.url) {
      r.refusal_ = 414;
      return 1;
    }
    return head(r, n);
  }
  static int onField(http_parser* p, const char* at, std::size_t n) {
    auto& r = of(p);
    // A name is a token: whitespace before the colon (which the parser
    // would take, "Transfer-Encoding : chunked" as chunked) is refused,
    // as RFC 9112 says.
    for (std::size_t i = 0; i < n; ++i)
      if (at[i] == ' ' || at[i] == '\t') {
        r.refusal_ = 400;
        r.reason_ = "whitespace in a header's name";
        return 1;
      }
    // The parser hands names and values over in pieces. A name piece after a value piece is the
    // sign that the header before is finished, so it is stored now; the strings are cleared
    // because a moved-from string's content is unspecified.
    if (r.inValue_) {
      r.headers_.emplace_back(std::move(r.field_), std::move(r.value_));
      r.field_.clear();
      r.value_.clear();
      r.inValue_ = false;
    }
    r.field_.append(at, n);
    return head(r, n);
  }
  static int onValue(http_parser* p, const char* at, std::size_t n) {
    auto& r = of(p);
    // A value folded onto the next line (obs-fold): refused, as RFC 9112
    // lets a server do. The parser gives the folded part as more of the
    // value; a line end and whitespace lead it, in these bytes or, when
    // they begin with it, at the end of those before.
    if (r.inValue_ && r.chunkStart_) {
      // Looks back over the blanks before this piece: in "X: a\r\n b" the piece "b" has a line end
      // there and is refused. A header's first value piece skips this, as inValue_ is still false.
      const char* q = at;
      while (q > r.chunkStart_ && (q[-1] == ' ' || q[-1] == '\t')) --q;
      if (q > r.chunkStart_ ? q[-1] == '\n' : r.lineEndBefore_) {
        r.refusal_ = 400;
        r.reason_ = "a header's value folded onto the next line (obs-fold)";
        return 1;
      }
    }
    r.inValue_ = true;
    r.value_.append(at, n);
    return head(r, n);
  }
  static int onHeadersComplete(http_parser* p) {
    auto& r = of(p);
    // No name follows the last header to store it, so that is done here, before the loop below
    // reads headers_.
    if (r.inValue_) r.headers_.emplace_back(std::move(r.field_), std::move(r.value_));
    r.inValue_ = false;
    // A declared length is refused before the body is taken; a chunked body declares none and is
    // counted in onBody. Refusals here return -1 because http-parser takes 1 from this callback as
    // "no body follows", not as an error.
    if ((p->flags & F_CONTENTLENGTH) && p->content_length > r.limits_.body) {
      r.refusal_ = 413;
      return -1;
    }
    // Expect: 100-continue is answered at once (the body then comes);
    // anything else expected, this server cannot meet.
    for (const auto& [k, v] : r.headers_)
      if (equalsNoCase(k, "Expect")) {
        std::string_view value = v;
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (!equalsNoCase(value, "100-continue") || p->http_major != 1 || p->http_minor < 1) {
          r.refusal_ = 417;
          return -1;
        }
        r.continueWanted_ = true;
      }
    return 0;
  }
  static int onBody(http_parser* p, const char* at, std::size_t n) {
    auto& r = of(p);
    // Counted before appending, so body_ stays within the limit: with a limit of 10 and 8 held, a
    // piece of 3 is refused and one of 2 passes.
    if (r.body_.size() + n > r.limits_.body) {
      r.refusal_ = 413;
      return 1;
    }
    r.body_.append(at, n);
    return 0;
  }
  static int onComplete(http_parser* p) {
    of(p).complete_ = true;
    http_parser_pause(p, 1);  // one request at a time; the rest is the next one's
    return 0;
  }
  static const http_parser_settings& settings() {
    static const http_parser_settings s = [] {
      http_parser_settings x{};
      x.on_url = onUrl;
      x.on_header_field = onField;
      x.on_header_value = onValue;
      x.on_headers_complete = onHeadersComplete;
      x.on_body = onBody;
      x.on_message_complete = onComplete;
      return x;
    }();
    return s;
  }
};

RequestReader::RequestReader(RequestLimits limits) : limits_(limits), parser_(std::make_unique<Parser>()) { reset(); }

// Defined here because Parser is incomplete in the header, where unique_ptr could not delete it.
RequestReader::~RequestReader() = default;

// Pointers got from header() end here with headers_; limits_ stays.
void RequestReader::reset() {
  http_parser_init(&parser_->p, HTTP_REQUEST);
  parser_->p.data = this;
  started_ = complete_ = inValue_ = false;
  url_.clear();
  path_.clear();
  field_.clear();
  value_.clear();
  headers_.clear();
  body_.clear();
  headBytes_ = 0;
  refusal_ = 0;
  reason_.clear();
  continueWanted_ = continueSent_ = false;
  lineEndBefore_ = false;
  status_ = 0;
  why_.clear();
}

RequestReader::Step RequestReader::refuse(int status, std::string why) {
  status_ = status;
  why_ = std::move(why);
  return Step::Refused;
}

RequestReader::Step RequestReader::read(const char* data, std::size_t n, std::size_t& used) {
  if (n > 0) started_ = true;
  chunkStart_ = data;
  used = http_parser_execute(&parser_->p, &Parser::settings(), data, n);
  chunkStart_ = nullptr;
  const char* q = data + used;
  while (q > data && (q[-1] == ' ' || q[-1] == '\t')) --q;
  // A read of blanks alone leaves the flag as it was: after "X: a\r\n" and then " ", it is still
  // true when "b" comes, and onValue sees the fold.
  if (q > data) lineEndBefore_ = q[-1] == '\n';
  const auto error = HTTP_PARSER_ERRNO(&parser_->p);
  // Asked before the error: the pause in onComplete leaves HPE_PAUSED, which would otherwise end
  // as a 400.
  if (complete_) {
    http_parser_pause(&parser_->p, 0);
    return Step::Whole;
  }
  if (error == HPE_OK) return Step::More;
  const auto n2s = [](std::size_t v) { return std::to_string(v); };
  switch (refusal_) {
    case 413: return refuse(413, "the body is longer than " + n2s(limits_.body) + " bytes");
    case 414: return refuse(414, "the URL is longer than " + n2s(limits_.url) + " bytes");
    case 431: return refuse(431, "the request's head is longer than " + n2s(limits_.head) + " bytes");
    case 417: return refuse(417, "only Expect: 100-continue, with HTTP/1.1, is met here");
    case 400:
      if (!reason_.empty()) return refuse(400, "bad request: " + reason_);
      break;
    default: break;
  }
  return refuse(400, std::string("bad request: ") + http_errno_description(error));
}

bool RequestReader::continueNow() {
  if (!continueWanted_ || continueSent_ || complete_) return false;
  continueSent_ = true;
  return true;
}

std::optional<std::pair<int, std::string>> RequestReader::check() {
  int hosts = 0;
  for (const auto& [k, v] : headers_) hosts += equalsNoCase(k, "Host");
  if (hosts > 1) return std::make_pair(400, std::string("two Host headers"));
  if (v11() && hosts == 0) return std::make_pair(400, std::string("HTTP/1.1 needs a Host header"));
  auto path = decodePath(url_);
  if (!path) return std::make_pair(400, std::string("the path is not a path, or holds a NUL or a control byte"));
  path_ = std::move(*path);
  return std::nullopt;
}

std::string_view RequestReader::method() const {
  return http_method_str(static_cast<http_method>(parser_->p.method));
}

bool RequestReader::v11() const { return parser_->p.http_major == 1 && parser_->p.http_minor >= 1; }

bool RequestReader::keepAlive() const { return http_should_keep_alive(&parser_->p) != 0; }

bool RequestReader::head() const { return parser_->p.method == HTTP_HEAD; }

// The first header of that name wins, in any case of letters; null means absent, and an empty
// value is "".
const char* RequestReader::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (equalsNoCase(k, name)) return v.c_str();
  return nullptr;
}

std::optional<std::pair<std::string, std::string>> RequestReader::login() const {
  const char* v = header("Authorization");
  if (!v) return std::nullopt;
  std::string_view value = v;
  if (value.size() < 6 || !equalsNoCase(value.substr(0, 6), "Basic ")) return std::nullopt;
  value.remove_prefix(6);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  const std::string decoded = base64Decode(value);
  // Split at the first colon, so a password may hold more: "user:a:b" gives "user" and "a:b". Text
  // that was not base64 decoded to nothing, has no colon, and counts as no login.
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

}  // namespace ostrak::bridge
