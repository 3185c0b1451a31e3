#include "mcp/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "mcp/fatal.h"
#include "mcp/http/curl.h"
#include "mcp/http/pool.h"
#include "mcp/http/proxy.h"
#include "mcp/http/text.h"
#include "mcp/http/transfer.h"
#include "mcp/http/url.h"

namespace mcp::http::roots {
// The public roots, embedded at build time from a PEM bundle.
extern const unsigned char PEM[];
extern const std::size_t PEM_SIZE;
}  // namespace mcp::http::roots

namespace mcp::http {

namespace {

constexpr char USER_AGENT[] = "corvane-mcp/" CORVANE_VERSION;

// RFC 9110 token characters: what a header name may hold.
bool valid_field_name(std::string_view name) {
  static constexpr std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           SPECIALS.find(c) != std::string_view::npos;
  });
}

class CurlClient final : public Client {
 public:
  CurlClient(Settings settings, std::optional<Proxy> proxy, std::string no_proxy)
      : settings(std::move(settings)), proxy(std::move(proxy)), no_proxy(std::move(no_proxy)) {}

  Result post(std::string_view url, const std::vector<Header>& headers, std::string_view body,
              Receiver& receiver, std::optional<Clock::time_point> since) const override {
    return call(Method::post, url, headers, body, receiver, since);
  }

  Result remove(std::string_view url, const std::vector<Header>& headers, Receiver& receiver,
                std::optional<std::chrono::milliseconds> limit) const override {
    return call(Method::remove, url, headers, {}, receiver, std::nullopt, limit);
  }

  void rest() const override { pool.rest(); }

  std::optional<Proxy> proxy_for(std::string_view url) const override {
    std::optional<Target> target = first_target(url);
    if (!target || direct(*target)) return std::nullopt;
    return Proxy{proxy->variable, proxy->url, {}};
  }

 private:
  Result call(Method first, std::string_view url, const std::vector<Header>& headers,
              std::string_view body, Receiver& receiver, std::optional<Clock::time_point> since,
              std::optional<std::chrono::milliseconds> limit = std::nullopt) const {
    const Clock::time_point deadline =
        since.value_or(Clock::now()) + limit.value_or(settings.call_limit);
    std::optional<Target> target = first_target(url);
    if (!target) {
      return failed(Outcome::no_answer, Cause::bad_url,
                    url_problem(url, punycode).value_or("it isn't a valid URL"));
    }
    for (const Header& header : headers) {
      if (!valid_field_name(header.name)) {
        return with_header(failed(Outcome::no_answer, Cause::bad_header,
                                  "the header name " + header.name + " isn't a token"),
                           header);
      }
      if (!valid_field_value(header.value)) {
        return with_header(
            failed(Outcome::no_answer, Cause::bad_header,
                   "the value of the header " + header.name + " holds a control character"),
            header);
      }
    }
    // Taken at once when one is free; the wait for one is the call's first.
    Lease lease = [&] {
      Lease free_now = pool.take(target->origin, Clock::now());
      if (free_now) return free_now;
      if (receiver.waiting() >= 0) receiver.readable();
      return pool.take(target->origin, deadline);
    }();
    if (!lease) {
      return past_call_limit(failed(Outcome::no_answer, Cause::timed_out,
                                    "the call limit ran out while waiting for a free descriptor"));
    }
    Handle& handle = lease.get();
    CURL* const easy = handle.easy.get();
    const std::string origin = target->origin;
    Method method = first;
    Result result;
    for (int redirects = 0;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return past_call_limit(with_seen(
            failed(Outcome::timed_out, Cause::timed_out,
                   "the call limit ran out after " + std::to_string(redirects) + " redirects"),
            result, false));
      }
      const bool with_body = method == Method::post;
      const bool from_origin = target->origin == origin;
      Hop hop(receiver, from_origin, method, target->url, redirects, punycode);
      Sending sending{body};
      const List request_headers =
          request_head(*target, headers, with_body, redirects > 0, from_origin, body.size());
      const List connect_headers = proxy_head();
      const bool proxied = !direct(*target);
      result.proxy = proxied ? proxy->variable : std::string();
      if (std::optional<Result> refused =
              unsendable_head(target->url, headers, with_body ? body.size() : 0)) {
        return with_seen(std::move(*refused), result);
      }
      configure(easy, *target, request_headers.get(), connect_headers.get(), left);
      send_once(easy, method, sending, settings.as_libcurl_7_77);
      read_into(easy, hop, settings.inspect);
      char error[CURL_ERROR_SIZE] = "";
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
      const CURLcode code = perform(handle, hop);
      // The buffer lives on this frame only.
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
      if (settings.inspect && redirects == 0) result.connection = inspected(easy, hop);

      if (hop.delivered) {
        if (code == CURLE_OPERATION_TIMEDOUT) {
          return past_call_limit(
              with_seen(failed(Outcome::timed_out, Cause::timed_out, error), result));
        }
        // A gzip body that stops inside its stream was cut short.
        if (code == CURLE_OK && hop.gzip_cut_short()) {
          return with_seen(
              failed(Outcome::body_failed, Cause::body, "the gzip body ended inside its stream"),
              result);
        }
        if (code != CURLE_OK || hop.body_failed) {
          std::string why = hop.body_failed    ? "the body was refused while it was read"
                            : error[0] != '\0' ? std::string(error)
                                               : curl_easy_strerror(code);
          return with_seen(failed(Outcome::body_failed, Cause::body, std::move(why)), result);
        }
        // Read to its end, the connection is worth keeping.
        lease.keep(target->origin);
        result.outcome = Outcome::complete;
        return result;
      }
      if (hop.head_too_big != Limit::none) {
        Result failure = with_seen(failed(Outcome::no_answer, Cause::head_too_large,
                                          hop.head_too_big == Limit::head_bytes
                                              ? "the answer's head is over 65,536 bytes"
                                              : "the answer's head has over 128 header lines"),
                                   result);
        failure.limit = hop.head_too_big;
        return failure;
      }
      // The endpoint took the request and then said nothing for the rest of the limit:
      // it is there, only slow, which is not the same failure as no endpoint at all.
      if (code == CURLE_OPERATION_TIMEDOUT && request_went_out(easy)) {
        return past_call_limit(
            with_seen(failed(Outcome::timed_out, Cause::timed_out, error), result));
      }
      if (code != CURLE_OK || !hop.redirect) {
        const bool tls_proxy = proxied && proxy->with_credentials.starts_with("https:");
        return with_seen(no_head(easy, code, error, proxied, tls_proxy), result);
      }
      target = target_of(hop.next_url, punycode);
      if (!target) {
        return with_seen(
            failed(Outcome::no_answer, Cause::bad_url, "a redirect to an unusable URL"), result);
      }
      method = Method::get;
      ++redirects;
    }
  }

  // A failure with what the call saw before it: its connection (of the first hop), and
  // the proxy it went through.
  static Result with_seen(Result failure, const Result& seen, bool connection = true) {
    if (connection) failure.connection = seen.connection;
    failure.proxy = seen.proxy;
    return failure;
  }
  static Result with_header(Result failure, const Header& header) {
    failure.header = lower(header.name);
    return failure;
  }
  static Result past_call_limit(Result failure) {
    failure.limit = Limit::call;
    return failure;
  }

  // Our own proxy choice: none, or the one proxy unless NO_PROXY excludes the host. A
  // proxy can't reach this computer, and must never see the key.
  bool direct(const Target& target) const {
    return !proxy || is_this_computer(target.host) || no_proxy_matches(no_proxy, target.host);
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
    curl_easy_setopt(easy, CURLOPT_PROXY, go_direct ? "" : proxy->with_credentials.c_str());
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
    if (!go_direct && proxy->with_credentials.starts_with("https:")) {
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
  const std::optional<Proxy> proxy;
  const std::string no_proxy;
  mutable Pool pool{settings.descriptors};
  mutable std::mutex last_mutex;
  mutable std::optional<std::pair<std::string, Target>> last;  // the URL last taken apart
};

std::optional<std::string> process_getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string library_versions() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string text = std::string("libcurl/") + info->version;
  if (info->ssl_version != nullptr) text += std::string(" ") + info->ssl_version;
  return text;
}

std::size_t calls_within(std::size_t descriptors) { return Pool(descriptors).at_once(); }

std::unique_ptr<Client> Client::create(Settings settings) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("libcurl failed to start");
  });
  if (!settings.getenv) settings.getenv = process_getenv;
  std::optional<Proxy> proxy = proxy_from(settings.getenv);
  std::string no_proxy = no_proxy_from(settings.getenv);
  return std::make_unique<CurlClient>(std::move(settings), std::move(proxy), std::move(no_proxy));
}

}  // namespace mcp::http
