#include "mcp/http/transfer.h"

#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "mcp/fatal.h"
#include "mcp/http/text.h"
#include "mcp/http/url.h"

namespace mcp::http {

namespace {

constexpr std::size_t MAX_HEAD_BYTES = 65536;
constexpr std::size_t MAX_HEAD_LINES = 128;

int on_request_start(void* user, char*, char*, int, int) {
  Sending& sending = *static_cast<Sending*>(user);
  return ++sending.requests == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  Sending& sending = *static_cast<Sending*>(user);
  const std::size_t length = std::min(size * count, sending.body.size() - sending.taken);
  std::memcpy(buffer, sending.body.data() + sending.taken, length);
  sending.taken += length;
  return length;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  const Sending& sending = *static_cast<const Sending*>(user);
  const bool still_at_start = sending.taken == 0 && offset == 0 && origin == SEEK_SET;
  return still_at_start ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

}  // namespace

void send_once(CURL* easy, Method method, Sending& sending, bool as_libcurl_7_77) {
  const bool counted = !as_libcurl_7_77 &&
                       curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_request_start) == CURLE_OK;
  if (counted) curl_easy_setopt(easy, CURLOPT_PREREQDATA, &sending);
  if (method != Method::post) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method == Method::remove) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
    return;
  }
  if (counted) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, sending.body.empty() ? "" : sending.body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &sending);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &sending);
  }
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sending.body.size()));
}

// Streams a gzip body through zlib, handing decoded bytes on as they come out.
class Gunzip {
 public:
  Gunzip() {
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) fatal("out of memory");
  }
  ~Gunzip() { inflateEnd(&stream); }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // False when the bytes are not gzip or the receiver stopped.
  bool feed(std::string_view bytes, Receiver& receiver) {
    if (bytes.empty()) return true;
    started = true;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    while (stream.avail_in > 0 || pending) {
      if (ended) {
        // Another gzip member follows the one that ended.
        if (inflateReset(&stream) != Z_OK) return false;
        ended = false;
      }
      stream.next_out = out;
      stream.avail_out = sizeof out;
      const int result = inflate(&stream, Z_NO_FLUSH);
      const std::size_t produced = sizeof out - stream.avail_out;
      pending = stream.avail_out == 0;
      if (produced > 0 &&
          !receiver.body(std::string_view(reinterpret_cast<const char*>(out), produced))) {
        return false;
      }
      if (result == Z_STREAM_END) {
        ended = true;
        pending = false;
      } else if (result == Z_BUF_ERROR && stream.avail_in == 0) {
        pending = false;
      } else if (result != Z_OK) {
        return false;
      }
    }
    return true;
  }

  // Whether the body ended where a gzip member ended (or was empty).
  bool complete() const { return !started || ended; }

 private:
  z_stream stream{};
  unsigned char out[16384];
  bool started = false;
  bool ended = false;
  bool pending = false;
};

Hop::Hop(Receiver& receiver, bool from_origin, Method method, const std::string& url, int followed,
         bool punycode)
    : receiver(receiver),
      from_origin(from_origin),
      method(method),
      url(url),
      followed(followed),
      punycode(punycode) {}

Hop::~Hop() = default;

bool Hop::gzip_cut_short() const { return gunzip && !gunzip->complete(); }

namespace {

int status_of(std::string_view status_line) {
  // "HTTP/1.1 200 OK"
  const std::size_t space = status_line.find(' ');
  if (space == std::string_view::npos || status_line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

void add_header_line(Head& head, std::string_view line) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded line continues the header before it.
    if (!head.headers.empty()) {
      std::string& value = head.headers.back().value;
      value += ' ';
      value += trim_blanks(line);
    }
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  head.headers.push_back(
      {std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  // Trailers after the body of the answer already handed over are not ours to count.
  if (hop.delivered || hop.redirect) return length;
  std::string_view line(data, length);
  const bool status_line = line.starts_with("HTTP/");
  if (status_line) {
    // A new head begins (after an interim 1xx, say).
    hop.head = Head{};
    hop.head_bytes = 0;
    hop.head_lines = 0;
  }
  hop.head_bytes += length;
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with("\n")) {
    line.remove_suffix(1);
  }
  if (!status_line && !line.empty()) ++hop.head_lines;
  // The status line, the header lines and the blank line all count.
  if (hop.head_bytes > MAX_HEAD_BYTES) {
    hop.head_too_big = Limit::head_bytes;
    return 0;
  }
  if (hop.head_lines > MAX_HEAD_LINES) {
    hop.head_too_big = Limit::head_lines;
    return 0;
  }
  if (status_line) {
    hop.head.status = status_of(line);
  } else if (!line.empty()) {
    add_header_line(hop.head, line);
  } else if (hop.head.status < 100 || hop.head.status > 199 || hop.head.status == 101) {
    // The head is complete; an interim 1xx head is followed by another. A redirect
    // that isn't followed is the answer, and so is a switch of protocols, which was
    // never asked for: nothing that follows it is HTTP.
    NextHop next = next_hop(hop.head.status, hop.method, hop.url, hop.head.find("location"),
                            hop.followed, hop.punycode);
    if (next.kind == NextHop::Kind::follow) {
      hop.redirect = true;
      hop.next_url = std::move(next.url);
    } else {
      hop.delivered = true;
      hop.head.from_origin = hop.from_origin;
      std::optional<std::string_view> encoding = hop.head.find("content-encoding");
      // Content codings are compared without regard to case; "x-gzip" is gzip's old name.
      const std::string coding = encoding ? lower(*encoding) : std::string();
      if (coding == "gzip" || coding == "x-gzip") hop.gunzip = std::make_unique<Gunzip>();
      hop.receiver.head(hop.head);
      if (hop.head.status == 101) {
        hop.body_failed = true;
        return 0;
      }
    }
  }
  return length;
}

// Keeps libcurl's own line on the TLS session ("SSL connection using TLSv1.3 / ...");
// with a TLS proxy the endpoint's comes last.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type != CURLINFO_TEXT) return 0;
  std::string_view text(data, size);
  if (text.find("connection using ") == std::string_view::npos) return 0;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  constexpr std::string_view PREFIX = "SSL connection using ";
  if (text.starts_with(PREFIX)) text.remove_prefix(PREFIX.size());
  static_cast<Hop*>(user)->tls_session = std::string(text);
  return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  if (!hop.delivered) return length;  // a redirect's body
  const std::string_view bytes(data, length);
  const bool go_on = hop.gunzip ? hop.gunzip->feed(bytes, hop.receiver) : hop.receiver.body(bytes);
  if (!go_on) {
    hop.body_failed = true;
    return 0;
  }
  return length;
}

bool is_tls_error(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

void read_into(CURL* easy, Hop& hop, bool inspect) {
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  if (inspect) {
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
  }
}

std::optional<Result> unsendable_head(std::string_view url, const std::vector<Header>& headers,
                                      std::size_t body_size) {
  constexpr std::size_t BUFFER = 1048576;
  constexpr std::size_t BODY_WITH_HEAD = 65536;
  // The request line and the client's own header lines, the url counted for both the
  // path and the host.
  std::size_t size = 1024 + 2 * url.size() + (body_size < BODY_WITH_HEAD ? body_size : 0);
  const Header* longest = nullptr;
  for (const Header& header : headers) {
    size += header.name.size() + header.value.size() + 4;
    if (longest == nullptr || header.value.size() > longest->value.size()) longest = &header;
  }
  if (size < BUFFER) return std::nullopt;
  Result refused = failed(Outcome::no_answer, Cause::request_too_large,
                          "the request's head would be over the 1,048,576 bytes libcurl can send");
  refused.limit = Limit::request_head;
  if (longest != nullptr) {
    refused.header = lower(longest->name);
    refused.detail += " (the header " + refused.header + " holds " +
                      std::to_string(longest->value.size()) + " bytes)";
  }
  return refused;
}

namespace {

// Wakes the multi handle's poll from another thread.
class MultiAlarm final : public Alarm {
 public:
  explicit MultiAlarm(CURLM* multi) : multi(multi) {}
  void ring() override { curl_multi_wakeup(multi); }

 private:
  CURLM* multi;
};

// Whether a descriptor's other end has closed, which libcurl's poll doesn't report.
bool closed(int fd) {
  pollfd polled{fd, POLLIN, 0};
  return ::poll(&polled, 1, 0) > 0 && (polled.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The transfer's end, when libcurl reports it.
std::optional<CURLcode> transfer_end(CURLM* multi) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) return message->data.result;
  }
  return std::nullopt;
}

CURLcode drive(CURLM* multi, Hop& hop) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> grace_ends;
  bool waited = false;
  int watched = -1;  // the receiver's descriptor, watched while the transfer waits
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    if (const std::optional<CURLcode> code = transfer_end(multi)) return *code;
    if (hop.receiver.abandoned()) {
      if (hop.delivered) hop.body_failed = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    // libcurl bounds the wait by its own timers (the call limit among them); a minute
    // keeps it within what every system's poll takes.
    int wait = 60'000;
    if (hop.delivered && hop.receiver.satisfied()) {
      const Clock::time_point now = Clock::now();
      if (!grace_ends) grace_ends = now + SATISFIED_GRACE;
      if (now >= *grace_ends) {
        hop.body_failed = true;
        return CURLE_WRITE_ERROR;
      }
      wait =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*grace_ends - now).count());
    }
    if (!std::exchange(waited, true)) watched = hop.receiver.waiting();
    curl_waitfd watch{watched, CURL_WAIT_POLLIN, 0};
    const unsigned extra = watched >= 0 ? 1 : 0;
    int events = 0;
    if (curl_multi_poll(multi, &watch, extra, wait, &events) != CURLM_OK) {
      return CURLE_OUT_OF_MEMORY;
    }
    if (watched >= 0 && events > 0 && (watch.revents != 0 || closed(watched))) {
      watched = -1;
      hop.receiver.readable();
    }
  }
}

}  // namespace

CURLcode perform(Handle& handle, Hop& hop) {
  if (hop.receiver.abandoned()) return CURLE_ABORTED_BY_CALLBACK;
  CURLM* multi = handle.multi.get();
  if (curl_multi_add_handle(multi, handle.easy.get()) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  MultiAlarm alarm(multi);
  hop.receiver.wake_by(&alarm);
  const CURLcode code = drive(multi, hop);
  hop.receiver.wake_by(nullptr);
  // libcurl refuses a header line over its own limit (100 KiB) before it is ours to
  // count; such a head is over ours too.
  if (code == CURLE_OUT_OF_MEMORY && hop.head.status != 0 && !hop.delivered &&
      hop.head_too_big == Limit::none) {
    hop.head_too_big = Limit::head_bytes;
  }
  // Taken off mid-transfer, the transfer ends and its connection closes.
  curl_multi_remove_handle(multi, handle.easy.get());
  return code;
}

Result failed(Outcome outcome, Cause cause, std::string detail) {
  Result result;
  result.outcome = outcome;
  result.cause = cause;
  result.detail = std::move(detail);
  return result;
}

// Why a transfer brought no answer head. proxied: it went through the proxy; tls_proxy:
// one spoken to over TLS.
Result no_head(CURL* easy, CURLcode code, const char* error, bool proxied, bool tls_proxy) {
  std::string text = error[0] != '\0' ? std::string(error) : curl_easy_strerror(code);
  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (proxied && connect_code >= 300) {
    return failed(Outcome::no_answer, Cause::proxy,
                  "the proxy answered " + std::to_string(connect_code) + " to CONNECT");
  }
  // Until the tunnel is up, everything that fails is the proxy's.
  if (proxied && connect_code == 0 &&
      (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
       code == CURLE_PROXY || (tls_proxy && is_tls_error(code)))) {
    return failed(Outcome::no_answer, Cause::proxy, "proxy: " + text);
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return failed(Outcome::no_answer, Cause::unknown_host, text);
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_SEND_FAIL_REWIND:
      return failed(Outcome::no_answer, Cause::unreachable,
                    "the kept-alive connection closed under the request, which is not sent again");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Also libcurl's word for an answer that isn't HTTP/1.x: a service's banner is
      // HTTP/0.9 to it, a status line "HTTP/1.1 2xx" an unsupported code.
      if (request_went_out(easy)) return failed(Outcome::no_answer, Cause::not_http, text);
      return failed(Outcome::no_answer, Cause::bad_url, text);
    case CURLE_WEIRD_SERVER_REPLY:
      return failed(Outcome::no_answer, Cause::not_http, text);
    default:
      break;
  }
  if (is_tls_error(code)) return failed(Outcome::no_answer, Cause::tls, text);
  return failed(Outcome::no_answer, Cause::unreachable, text);
}

// Whether this transfer sent a request (to the endpoint, or a proxy's CONNECT).
bool request_went_out(CURL* easy) {
  long size = 0;
  return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &size) == CURLE_OK && size > 0;
}

Connection inspected(CURL* easy, const Hop& hop) {
  Connection seen;
  curl_off_t connect = 0, handshake = 0;
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake);
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  seen.connect = std::chrono::microseconds(connect);
  seen.tls = std::chrono::microseconds(handshake);
  seen.reused = connects == 0;
  seen.tls_session = hop.tls_session;
  curl_certinfo* certificates = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &certificates) == CURLE_OK && certificates &&
      certificates->num_of_certs > 0) {
    for (curl_slist* field = certificates->certinfo[0]; field; field = field->next) {
      const std::string_view text = field->data;
      if (text.starts_with("Subject:")) seen.subject = std::string(text.substr(8));
    }
  }
  return seen;
}

}  // namespace mcp::http
