#include "mcp/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "mcp/fatal.h"

namespace http::roots {
// The public roots, embedded at build time from a PEM bundle.
extern const unsigned char PEM[];
extern const std::size_t PEM_SIZE;
}  // namespace http::roots

namespace http {

std::optional<std::string_view> Head::find(std::string_view name) const {
  for (const Header& header : headers) {
    if (header.name.size() == name.size() &&
        std::equal(name.begin(), name.end(), header.name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return header.value;
    }
  }
  return std::nullopt;
}

bool valid_field_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

namespace {

constexpr std::size_t MAX_HEAD_BYTES = 65536;
constexpr std::size_t MAX_HEAD_LINES = 128;
constexpr int MAX_REDIRECTS = 10;
constexpr std::size_t MAX_IDLE = 10;
constexpr std::size_t MAX_IDLE_PER_HOST = 3;
constexpr std::chrono::seconds MAX_IDLE_AGE{15};
constexpr char USER_AGENT[] = "corvane-mcp/" CORVANE_VERSION;

using Clock = std::chrono::steady_clock;

// Whether this transfer sent a request (to the endpoint, or a proxy's CONNECT).
bool request_went_out(CURL* easy) {
  long size = 0;
  return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &size) == CURLE_OK && size > 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// RFC 9110 token characters: what a header name may hold.
bool valid_field_name(std::string_view name) {
  static constexpr std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           SPECIALS.find(c) != std::string_view::npos;
  });
}

struct FreeUrl {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, FreeUrl>;
struct FreeEasy {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, FreeEasy>;
struct FreeList {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, FreeList>;

Url new_url() {
  Url url(curl_url());
  if (!url) fatal("out of memory");
  return url;
}

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

void append(List& list, const std::string& line) {
  curl_slist* longer = curl_slist_append(list.get(), line.c_str());
  if (longer == nullptr) fatal("out of memory");
  static_cast<void>(list.release());
  list.reset(longer);
}

List list_of(const std::vector<std::string>& lines) {
  List list;
  for (const std::string& line : lines) append(list, line);
  return list;
}

// One request target, taken apart the way the client needs it.
struct Target {
  std::string url;        // for libcurl: without user name, password and fragment
  std::string host;       // for no_proxy matching: IPv6 without brackets
  std::string authority;  // for the host header: host, and ":port" unless the default
  std::string origin;     // scheme, host and port: connections to one origin are alike
  bool tls = false;       // an https URL
};

// Whether this libcurl writes a host name in punycode when asked (from 7.88.0).
bool libcurl_has_punycode() {
  static const bool has = curl_version_info(CURLVERSION_NOW)->version_num >= 0x075800;
  return has;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// punycode: whether libcurl can be asked for the host name in punycode.
std::optional<Target> target_of(CURLU* url, bool punycode) {
  std::optional<std::string> scheme = part(url, CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  std::optional<std::string> host = part(url, CURLUPART_HOST, punycode ? CURLU_PUNYCODE : 0);
  std::optional<std::string> port = part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !port) return std::nullopt;
  // A name outside ASCII that no one converted is refused rather than sent as it
  // is: the Host header and the name resolved would not be what the name means.
  if (!is_ascii(*host)) return std::nullopt;
  // The user name and password are never sent: not as basic auth, not anywhere.
  curl_url_set(url, CURLUPART_USER, nullptr, 0);
  curl_url_set(url, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url, CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(url, CURLUPART_FRAGMENT, nullptr, 0);
  if (curl_url_set(url, CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::optional<std::string> text = part(url, CURLUPART_URL);
  if (!text) return std::nullopt;

  Target target;
  target.url = std::move(*text);
  target.host = lower(*host);
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  const std::string default_port = *scheme == "http" ? "80" : "443";
  target.authority = *host;
  if (*port != default_port) target.authority += ":" + *port;
  target.origin = *scheme + "://" + lower(*host) + ":" + *port;
  target.tls = *scheme == "https";
  return target;
}

// "http:///mcp": libcurl would take "mcp" for the host, and go and look it up.
bool empty_authority(std::string_view text) {
  const std::size_t slashes = text.find("://");
  if (slashes == std::string_view::npos) return false;
  const std::string_view rest = text.substr(slashes + 3);
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The scheme as written before "://", when it looks like one (letters, digits, "+-.").
std::optional<std::string> written_scheme(std::string_view text) {
  const std::size_t end = text.find("://");
  if (end == std::string_view::npos || end == 0 || end > 20) return std::nullopt;
  const std::string_view scheme = text.substr(0, end);
  const bool plain = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
  if (!plain) return std::nullopt;
  return lower(scheme);
}

std::optional<std::string> problem_of(std::string_view text, bool punycode) {
  if (text.empty()) return "it is empty";
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const unsigned char byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
      })) {
    return "it holds a space, a line break or another control character";
  }
  if (text.find("://") == std::string_view::npos) {
    return "it has no scheme: it must begin with http:// or https://";
  }
  std::optional<std::string> scheme = written_scheme(text);
  if (!scheme) return "it has no valid scheme: it must begin with http:// or https://";
  if (*scheme != "http" && *scheme != "https") {
    return "its scheme is " + *scheme + ", not http or https";
  }
  if (empty_authority(text)) return "it names no host";
  Url url = new_url();
  switch (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0)) {
    case CURLUE_OK:
      break;
    case CURLUE_NO_HOST:
      return "it names no host";
    case CURLUE_BAD_PORT_NUMBER:
      return "its port is not a number from 1 to 65535";
    default:
      return "it isn't a valid URL";
  }
  std::optional<std::string> host = part(url.get(), CURLUPART_HOST, punycode ? CURLU_PUNYCODE : 0);
  if (!host || host->empty()) return "it names no host";
  if (!is_ascii(*host)) return "its host name is outside ASCII, which this libcurl can't convert";
  if (!target_of(url.get(), punycode)) return "it isn't a valid URL";
  return std::nullopt;
}

std::optional<Target> target_of(std::string_view text, bool punycode) {
  if (text.find('\0') != std::string_view::npos || empty_authority(text)) return std::nullopt;
  Url url = new_url();
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return target_of(url.get(), punycode);
}

// A Location value resolved against the URL that answered with it.
std::optional<Target> redirect_target(const Target& from, std::string_view location,
                                      bool punycode) {
  if (location.empty() || location.find('\0') != std::string_view::npos) return std::nullopt;
  Url url = new_url();
  if (curl_url_set(url.get(), CURLUPART_URL, from.url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return target_of(url.get(), punycode);
}

std::optional<std::string> usable_proxy(const std::string& value) {
  if (value.empty() || value.find('\0') != std::string::npos) return std::nullopt;
  const std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  Url url = new_url();
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> scheme = part(url.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  static constexpr std::string_view SCHEMES[] = {"http",   "https",   "socks4", "socks4a",
                                                 "socks5", "socks5h", "socks"};
  const std::string name = lower(*scheme);
  if (std::find(std::begin(SCHEMES), std::end(SCHEMES), name) == std::end(SCHEMES)) {
    return std::nullopt;
  }
  curl_url_set(url.get(), CURLUPART_SCHEME, name == "socks" ? "socks5" : name.c_str(),
               CURLU_NON_SUPPORT_SCHEME);
  curl_url_set(url.get(), CURLUPART_PATH, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return part(url.get(), CURLUPART_URL);
}

// The proxy for every request, the variable that set it, and its URL as it may be
// shown: without the user name and password that are the proxy's own.
struct ChosenProxy {
  std::string variable;
  std::string url;
  std::string shown;
};

std::optional<ChosenProxy> chosen_proxy(const Getenv& getenv) {
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    std::optional<std::string> value = getenv(name);
    std::optional<std::string> proxy = value ? usable_proxy(*value) : std::nullopt;
    if (!proxy) continue;
    Url url = new_url();
    curl_url_set(url.get(), CURLUPART_URL, proxy->c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
    std::string shown = part(url.get(), CURLUPART_URL).value_or("");
    return ChosenProxy{name, std::move(*proxy), std::move(shown)};
  }
  return std::nullopt;
}

bool is_redirect(int status) { return status >= 300 && status <= 399 && status != 304; }

// next_hop(), with or without libcurl's punycode.
NextHop redirect_step(int status, Method method, std::string_view url,
                      std::optional<std::string_view> location, int followed, bool punycode) {
  NextHop next;
  if (!is_redirect(status)) return next;
  next.kind = NextHop::Kind::not_followed;
  // A session's end is said where it was asked for, or not at all.
  if (method == Method::remove) return next;
  // A 307 or 308 asks for the POST again, which would send the message twice.
  if (method == Method::post && (status == 307 || status == 308)) return next;
  if (followed >= MAX_REDIRECTS || !location) return next;
  std::optional<Target> from = target_of(url, punycode);
  if (!from) return next;
  std::optional<Target> to = redirect_target(*from, *location, punycode);
  if (!to) return next;
  next.kind = NextHop::Kind::follow;
  next.url = std::move(to->url);
  return next;
}

// One request's body on its way out: it goes out once. libcurl makes a second
// request of one transfer when a kept-alive connection died after taking the first,
// to send it again on a new connection; the endpoint may well have read the message
// already (a tool call would run twice), so the transfer ends there as a transport
// failure. From libcurl 7.80.0 a pre-request callback refuses that second request,
// and the body leaves with the head in one send. Before, the body is read out by a
// callback, and libcurl's wish to rewind it, once any of it was taken, is refused;
// it costs some 30 microseconds a call, and a GET after a redirect, which carries no
// message, may then go out again.
struct Sending {
  std::string_view body;
  int requests = 0;
  std::size_t taken = 0;
};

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

// Hands libcurl the body of a POST (or asks for a GET or a DELETE) the way that sends
// it once.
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

// Calls in flight, held within what the descriptors allow. Each needs its socket,
// the wake-up socket pair that libcurl gives every handle it performs on, and a
// second pair while its resolver thread looks up a name; an idle handle in the
// pool keeps its pair and its connection.
class Slots {
 public:
  static constexpr std::size_t PER_CALL = 5;
  static constexpr std::size_t PER_IDLE = 3;

  // 0 descriptors: no bound. Whatever the figure, one call can always go.
  Slots(std::size_t descriptors, std::size_t idle)
      : bounded(descriptors != 0),
        free(std::max<std::size_t>(
            1, (descriptors - std::min(descriptors, idle * PER_IDLE)) / PER_CALL)) {}
  std::size_t at_once() const { return bounded ? free : 0; }  // before any call

  // False when the deadline passed first.
  bool take(Clock::time_point deadline) {
    if (!bounded) return true;
    std::unique_lock lock(mutex);
    if (!freed.wait_until(lock, deadline, [&] { return free > 0; })) return false;
    --free;
    return true;
  }

  void give() {
    if (!bounded) return;
    {
      std::scoped_lock lock(mutex);
      ++free;
    }
    freed.notify_one();
  }

 private:
  bool bounded = false;
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t free = 0;
};

// One slot, given back on every path.
class Slot {
 public:
  explicit Slot(Slots& slots) : slots(slots) {}
  ~Slot() {
    if (held) slots.give();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool take(Clock::time_point deadline) {
    held = slots.take(deadline);
    return held;
  }

 private:
  Slots& slots;
  bool held = false;
};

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

// What one curl transfer (one hop of a call) has seen so far.
struct Hop {
  Hop(Receiver& receiver, bool from_origin, Method method, const std::string& url, int followed,
      bool punycode)
      : receiver(receiver),
        from_origin(from_origin),
        method(method),
        url(url),
        followed(followed),
        punycode(punycode) {}
  Receiver& receiver;
  const bool from_origin;  // this hop goes to the origin of the url posted to
  // The request, for the redirect rule.
  const Method method;
  const std::string& url;
  const int followed;
  const bool punycode;
  Head head;  // of the answer being read
  std::size_t head_bytes = 0;
  std::size_t head_lines = 0;
  const char* head_too_big = nullptr;  // which limit the head passed
  bool redirect = false;     // the head ended and is a redirect to follow: its body is dropped
  std::string next_url;      // where the redirect goes
  bool delivered = false;    // the head ended and went to the receiver
  bool body_failed = false;  // corrupt gzip or the receiver stopped
  std::optional<Gunzip> gunzip;
  std::string tls_session;  // libcurl's line on the TLS session, when inspecting
};

// libcurl asks this at least about once a second, also while nothing arrives, which
// is how another thread ends a call that waits on a silent endpoint.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Hop& hop = *static_cast<Hop*>(user);
  if (!hop.receiver.abandoned()) return 0;
  if (hop.delivered) hop.body_failed = true;
  return 1;
}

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

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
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
    hop.head_too_big = "the answer's head is over 65,536 bytes";
    return 0;
  }
  if (hop.head_lines > MAX_HEAD_LINES) {
    hop.head_too_big = "the answer's head has over 128 header lines";
    return 0;
  }
  if (status_line) {
    hop.head.status = status_of(line);
  } else if (!line.empty()) {
    add_header_line(hop.head, line);
  } else if (hop.head.status < 100 || hop.head.status > 199) {
    // The head is complete; an interim 1xx head is followed by another. A redirect
    // that isn't followed is the answer.
    NextHop next = redirect_step(hop.head.status, hop.method, hop.url, hop.head.find("location"),
                                 hop.followed, hop.punycode);
    if (next.kind == NextHop::Kind::follow) {
      hop.redirect = true;
      hop.next_url = std::move(next.url);
    } else {
      hop.delivered = true;
      hop.head.from_origin = hop.from_origin;
      std::optional<std::string_view> encoding = hop.head.find("content-encoding");
      // Content codings are compared without regard to case.
      if (encoding && lower(*encoding) == "gzip") hop.gunzip.emplace();
      hop.receiver.head(hop.head);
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
      return failed(Outcome::no_answer, Cause::bad_url, text);
    default:
      break;
  }
  if (is_tls_error(code)) return failed(Outcome::no_answer, Cause::tls, text);
  return failed(Outcome::no_answer, Cause::unreachable, text);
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

// Idle curl handles, each holding at most one kept-alive connection to the origin
// it was last used for. Handles leave the pool whole, so one thread owns each.
class Pool {
 public:
  Easy take(const std::string& origin) {
    std::vector<Easy> stale;
    Easy found;
    {
      std::scoped_lock lock(mutex);
      drop_stale(stale);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->origin == origin) {
          found = std::move(it->easy);
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    // Closing connections happens outside the lock.
    stale.clear();
    if (found) return found;
    Easy easy(curl_easy_init());
    if (!easy) fatal("out of memory");
    return easy;
  }

  void give(Easy easy, std::string origin) {
    std::vector<Easy> dropped;
    {
      std::scoped_lock lock(mutex);
      drop_stale(dropped);
      const std::size_t same = static_cast<std::size_t>(std::count_if(
          idle.begin(), idle.end(), [&](const Idle& entry) { return entry.origin == origin; }));
      if (same >= MAX_IDLE_PER_HOST) {
        auto oldest = std::find_if(idle.begin(), idle.end(),
                                   [&](const Idle& entry) { return entry.origin == origin; });
        dropped.push_back(std::move(oldest->easy));
        idle.erase(oldest);
      }
      if (idle.size() >= MAX_IDLE) {
        dropped.push_back(std::move(idle.front().easy));
        idle.pop_front();
      }
      idle.push_back({std::move(origin), std::move(easy), Clock::now()});
    }
  }

 private:
  struct Idle {
    std::string origin;
    Easy easy;
    Clock::time_point since;
  };

  void drop_stale(std::vector<Easy>& dropped) {
    const Clock::time_point limit = Clock::now() - MAX_IDLE_AGE;
    while (!idle.empty() && idle.front().since < limit) {
      dropped.push_back(std::move(idle.front().easy));
      idle.pop_front();
    }
  }

  std::mutex mutex;
  std::deque<Idle> idle;  // oldest first
};

class CurlClient final : public Client {
 public:
  CurlClient(Settings settings, std::optional<ChosenProxy> proxy, std::string no_proxy)
      : settings(std::move(settings)), proxy(std::move(proxy)), no_proxy(std::move(no_proxy)) {}

  Result post(std::string_view url, const std::vector<Header>& headers, std::string_view body,
              Receiver& receiver, std::optional<Clock::time_point> since) const override {
    return call(Method::post, url, headers, body, receiver, since);
  }

  Result remove(std::string_view url, const std::vector<Header>& headers,
                Receiver& receiver) const override {
    return call(Method::remove, url, headers, {}, receiver, std::nullopt);
  }

  std::optional<Proxy> proxy_for(std::string_view url) const override {
    std::optional<Target> target = first_target(url);
    if (!target || direct(*target)) return std::nullopt;
    return Proxy{proxy->variable, proxy->shown};
  }

 private:
  Result call(Method first, std::string_view url, const std::vector<Header>& headers,
              std::string_view body, Receiver& receiver,
              std::optional<Clock::time_point> since) const {
    const Clock::time_point deadline = since.value_or(Clock::now()) + settings.call_limit;
    std::optional<Target> target = first_target(url);
    if (!target) {
      return failed(Outcome::no_answer, Cause::bad_url,
                    problem_of(url, punycode).value_or("it isn't a valid URL"));
    }
    for (const Header& header : headers) {
      if (!valid_field_name(header.name)) {
        return failed(Outcome::no_answer, Cause::bad_header,
                      "the header name " + header.name + " isn't a token");
      }
      if (!valid_field_value(header.value)) {
        return failed(Outcome::no_answer, Cause::bad_header,
                      "the value of the header " + header.name + " holds a control character");
      }
    }
    Slot slot(slots);
    if (!slot.take(deadline)) {
      return failed(Outcome::no_answer, Cause::timed_out,
                    "the call limit ran out while waiting for a free descriptor");
    }
    Easy easy = pool.take(target->origin);
    const std::string origin = target->origin;
    Method method = first;
    Result result;
    for (int redirects = 0;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return failed(Outcome::timed_out, Cause::timed_out,
                      "the call limit ran out after " + std::to_string(redirects) + " redirects");
      }
      const bool with_body = method == Method::post;
      const bool from_origin = target->origin == origin;
      Hop hop(receiver, from_origin, method, target->url, redirects, punycode);
      Sending sending{body};
      const List request_headers =
          request_head(*target, headers, with_body, redirects > 0, from_origin, body.size());
      const List connect_headers = proxy_head();
      const bool proxied = !direct(*target);
      configure(easy.get(), *target, request_headers.get(), connect_headers.get(), left);
      send_once(easy.get(), method, sending, settings.as_libcurl_7_77);
      curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, on_header);
      curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &hop);
      curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_body);
      curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &hop);
      curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &hop);
      curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
      char error[CURL_ERROR_SIZE] = "";
      curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error);
      if (settings.inspect) {
        curl_easy_setopt(easy.get(), CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(easy.get(), CURLOPT_DEBUGFUNCTION, on_debug);
        curl_easy_setopt(easy.get(), CURLOPT_DEBUGDATA, &hop);
        curl_easy_setopt(easy.get(), CURLOPT_CERTINFO, 1L);
      }
      const CURLcode code = curl_easy_perform(easy.get());
      // The buffer lives on this frame only.
      curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
      if (settings.inspect && redirects == 0) result.connection = inspected(easy.get(), hop);

      if (hop.delivered) {
        if (code == CURLE_OPERATION_TIMEDOUT) {
          return with_connection(failed(Outcome::timed_out, Cause::timed_out, error), result);
        }
        // A gzip body that stops inside its stream was cut short.
        if (code == CURLE_OK && hop.gunzip && !hop.gunzip->complete()) {
          return with_connection(
              failed(Outcome::body_failed, Cause::body, "the gzip body ended inside its stream"),
              result);
        }
        if (code != CURLE_OK || hop.body_failed) {
          std::string why = hop.body_failed    ? "the body was refused while it was read"
                            : error[0] != '\0' ? std::string(error)
                                               : curl_easy_strerror(code);
          return with_connection(failed(Outcome::body_failed, Cause::body, std::move(why)), result);
        }
        // Read to its end, the connection is worth keeping.
        pool.give(std::move(easy), target->origin);
        result.outcome = Outcome::complete;
        return result;
      }
      if (hop.head_too_big) {
        return with_connection(failed(Outcome::no_answer, Cause::head_too_large, hop.head_too_big),
                               result);
      }
      // The endpoint took the request and then said nothing for the rest of the limit:
      // it is there, only slow, which is not the same failure as no endpoint at all.
      if (code == CURLE_OPERATION_TIMEDOUT && request_went_out(easy.get())) {
        return with_connection(failed(Outcome::timed_out, Cause::timed_out, error), result);
      }
      if (code != CURLE_OK || !hop.redirect) {
        const bool tls_proxy = proxied && proxy->url.starts_with("https:");
        return with_connection(no_head(easy.get(), code, error, proxied, tls_proxy), result);
      }
      target = target_of(hop.next_url, punycode);
      if (!target) {
        return with_connection(
            failed(Outcome::no_answer, Cause::bad_url, "a redirect to an unusable URL"), result);
      }
      method = Method::get;
      ++redirects;
    }
  }

  static Result with_connection(Result failure, const Result& seen) {
    failure.connection = seen.connection;
    return failure;
  }

  static Connection inspected(CURL* easy, const Hop& hop) {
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

  // Our own proxy choice: none, or the one proxy unless NO_PROXY excludes the host. A
  // proxy can't reach this computer's loopback, and must never see the key.
  bool direct(const Target& target) const {
    return !proxy || is_loopback(target.host) || no_proxy_matches(no_proxy, target.host);
  }

  // Callers post to one URL again and again: taking it apart once is enough.
  std::optional<Target> first_target(std::string_view url) const {
    {
      std::scoped_lock lock(last_mutex);
      if (last && last->first == url) return last->second;
    }
    std::optional<Target> target = target_of(url, punycode);
    if (target) {
      std::scoped_lock lock(last_mutex);
      last.emplace(std::string(url), *target);
    }
    return target;
  }

  // The client's own headers first, then the caller's; names in lower case.
  // redirected: on a GET after a redirect, which carries neither the key nor cookies.
  static List request_head(const Target& target, const std::vector<Header>& headers, bool with_body,
                           bool redirected, bool from_origin, std::size_t body_size) {
    List list;
    // libcurl writes its own "Host:" first unless the first host entry is exactly
    // this, which clears it; ours then goes out where it stands.
    append(list, "Host:");
    append(list, "accept-encoding: gzip");
    if (with_body) append(list, "content-length: " + std::to_string(body_size));
    append(list, std::string("user-agent: ") + USER_AGENT);
    append(list, "host: " + target.authority);
    bool has_accept = false;
    bool has_content_type = false;
    for (const Header& header : headers) {
      const std::string name = lower(header.name);
      if ((redirected || !with_body) && name == "content-length") continue;
      if (redirected && (name == "authorization" || name == "cookie")) {
        continue;
      }
      // The session is the origin's: another one must neither see nor take it over.
      if (!from_origin && (name == "mcp-session-id" || name == "mcp-protocol-version")) continue;
      has_accept = has_accept || name == "accept";
      has_content_type = has_content_type || name == "content-type";
      // libcurl drops "name:" with a blank value; "name;" is its way to send it empty.
      if (trim_blanks(header.value).empty()) {
        append(list, name + ";");
      } else {
        append(list, name + ": " + header.value);
      }
    }
    // "name:" alone keeps libcurl from adding a header of its own by that name.
    if (!has_accept) append(list, "accept:");
    if (!has_content_type) append(list, "content-type:");
    append(list, "expect:");
    return list;
  }

  // The CONNECT request carries no header of the request and no proxy-connection.
  static List proxy_head() {
    List list;
    append(list, "proxy-connection:");
    append(list, std::string("user-agent: ") + USER_AGENT);
    return list;
  }

  void configure(CURL* easy, const Target& target, curl_slist* request_headers,
                 curl_slist* connect_headers, std::chrono::milliseconds left) const {
    // Reset keeps the handle's live connection; every option is set anew.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, target.url.c_str());
    // Only http and https: by name from libcurl 7.85.0, by the bitmask before.
    if (settings.as_libcurl_7_77 ||
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS,
                       static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
    }
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request_headers);
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curl_easy_setopt(easy, CURLOPT_PROXYHEADER, connect_headers);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);

    // Our own proxy choice; an empty string keeps libcurl from reading the variables.
    const bool go_direct = direct(target);
    curl_easy_setopt(easy, CURLOPT_PROXY, go_direct ? "" : proxy->url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (known_names) curl_easy_setopt(easy, CURLOPT_RESOLVE, known_names.get());

    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(MAX_IDLE_AGE.count()));

    curl_blob roots{const_cast<unsigned char*>(roots::PEM), roots::PEM_SIZE, CURL_BLOB_NOCOPY};
    const long tls =
        static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
    for (const CURLoption option :
         {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
      curl_easy_setopt(easy, option, static_cast<char*>(nullptr));
    }
    // libcurl copies the roots into every request's settings, so they are only
    // handed over where TLS is spoken; a plain request never needs them.
    if (target.tls) curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
    if (!go_direct && proxy->url.starts_with("https:")) {
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    }
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, tls);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, tls);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  }

  const Settings settings;
  const List known_names = list_of(settings.resolve);
  const bool punycode = !settings.as_libcurl_7_77 && libcurl_has_punycode();
  const std::optional<ChosenProxy> proxy;
  const std::string no_proxy;
  mutable Pool pool;
  mutable Slots slots{settings.descriptors, MAX_IDLE};
  mutable std::mutex last_mutex;
  mutable std::optional<std::pair<std::string, Target>> last;  // the URL last taken apart
};

std::optional<std::string> process_getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

NextHop next_hop(int status, Method method, std::string_view url,
                 std::optional<std::string_view> location, int followed) {
  return redirect_step(status, method, url, location, followed, libcurl_has_punycode());
}

std::optional<std::string> url_problem(std::string_view url) {
  return problem_of(url, libcurl_has_punycode());
}

std::string shown_url(std::string_view url) {
  std::optional<Target> target = target_of(url, libcurl_has_punycode());
  return target ? target->url : std::string();
}

std::string library_versions() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string text = std::string("libcurl/") + info->version;
  if (info->ssl_version != nullptr) text += std::string(" ") + info->ssl_version;
  return text;
}

std::optional<std::string> proxy_from(const Getenv& getenv) {
  std::optional<ChosenProxy> chosen = chosen_proxy(getenv);
  if (!chosen) return std::nullopt;
  return chosen->url;
}

std::string no_proxy_from(const Getenv& getenv) {
  if (std::optional<std::string> list = getenv("NO_PROXY")) return *list;
  return getenv("no_proxy").value_or("");
}

bool is_loopback(std::string_view host) {
  const std::string name = lower(host);
  // RFC 6761's localhost names, which libcurl itself resolves to loopback (from 7.78.0
  // "localhost", from 7.85.0 the names under it, and later also with a final dot).
  std::string_view domain = name;
  if (domain.ends_with('.')) domain.remove_suffix(1);
  if (domain == "localhost" || domain.ends_with(".localhost")) return true;
  // libcurl writes an IPv4 address in any of its numeric forms as four decimal parts.
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4-mapped address reaches the IPv4 address it holds.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  const std::string name = lower(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = lower(list.substr(start, comma - start));
    start = comma + 1;
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.' || entry.front() == '*') {
      if (std::string_view(name).ends_with(std::string_view(entry).substr(1))) return true;
    } else if (entry.back() == '*') {
      if (std::string_view(name).starts_with(std::string_view(entry).substr(0, entry.size() - 1))) {
        return true;
      }
    } else if (entry == name) {
      return true;
    }
  }
  return false;
}

std::size_t calls_within(std::size_t descriptors) { return Slots(descriptors, MAX_IDLE).at_once(); }

std::unique_ptr<Client> Client::create(Settings settings) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("libcurl failed to start");
  });
  if (!settings.getenv) settings.getenv = process_getenv;
  std::optional<ChosenProxy> proxy = chosen_proxy(settings.getenv);
  std::string no_proxy = no_proxy_from(settings.getenv);
  return std::make_unique<CurlClient>(std::move(settings), std::move(proxy), std::move(no_proxy));
}

}  // namespace http
