/*
 * Runs one HTTP exchange at a time on a libcurl easy handle and turns each outcome into a Reply or
 * a staged Failure. Client::Do builds the header list, resets the handle, sets every option again
 * and performs the transfer; meanwhile libcurl calls Write with reply bytes and Progress to poll
 * for cancellation. Write leaves its reason for stopping in a Sink on Do's stack, and Classify
 * reads that before it looks at libcurl's own code.
 */
#include "pkg/httpclient/httpclient.h"

#include <curl/curl.h>

#include <mutex>

#include "pkg/base/text.h"

namespace vigil::httpclient {

namespace {

void GlobalInit() {
  // Not thread-safe in older libcurl: once, before the first handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
  // Frees the whole chain from its head, so owning the head is enough.
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// What the write callback saw; it never lets anything escape into libcurl.
struct Sink {
  std::string* body = nullptr;  // null: the reply is dropped
  size_t max = 0;
  // This flag and the next tell Classify why Write stopped, since libcurl reports both cases with
  // the same write error.
  bool too_large = false;
  bool out_of_memory = false;
};

size_t Write(char* data, size_t size, size_t nmemb, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * nmemb;
  // Claiming all n bytes keeps the transfer going, so a dropped reply is still read to its end and
  // no bound applies.
  if (sink->body == nullptr) return n;
  // The body never grows past max, so the subtraction can't wrap. With max 1000 and 900 bytes
  // held, a chunk of 100 is stored and one of 101 ends the transfer with nothing of it appended.
  if (n > sink->max - sink->body->size()) {
    sink->too_large = true;
    return 0;  // anything but n ends the transfer
  }
  try {
    sink->body->append(data, n);
  } catch (...) {
    sink->out_of_memory = true;
    return 0;
  }
  return n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  // A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. Relaxed order is enough
  // because only the flag itself is read, not other data published with it.
  return static_cast<const std::atomic<bool>*>(user)->load(std::memory_order_relaxed) ? 1 : 0;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

Failure Failed(Stage stage, Error error) { return Failure{stage, std::move(error)}; }

// The failure of a transfer that libcurl ended with `rc`.
Failure Classify(CURL* curl, CURLcode rc, const char* errbuf, const Request& request,
                 const Sink& sink) {
  // The sink's flags come first: judged by rc alone, both cases would be a plain write error
  // without the real cause.
  if (sink.too_large) {
    return Failed(Stage::kReply,
                  Error(fmt::format("reply larger than {} bytes", request.max_reply)));
  }
  if (sink.out_of_memory) return Failed(Stage::kReply, Error("out of memory reading the reply"));
  // libcurl doesn't fill the buffer for every failure; the generic text for the code stands in
  // when it is empty.
  const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_ABORTED_BY_CALLBACK:
      return Failed(Stage::kTransfer, Error("context canceled", ErrorKind::kCanceled));
    case CURLE_OPERATION_TIMEDOUT:
      return Failed(Stage::kTransfer, Error(detail, ErrorKind::kDeadline));
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      // The errno lives in the handle, so this has to run before the next exchange resets it. It
      // stays 0 when the system gave none.
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
      const int err = static_cast<int>(os_errno);
      if (err != 0 && !request.unix_socket.empty()) {
        return Failed(Stage::kConnect, Error(fmt::format("dial unix {}: connect: {}",
                                                         request.unix_socket, ErrnoText(err)),
                                             ErrorKind::kNone, err));
      }
      return Failed(Stage::kConnect, Error(detail, ErrorKind::kNone, err));
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failed(Stage::kConnect, Error(detail));
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
      return Failed(Stage::kReply, Error(detail));
    default:
      return Failed(Stage::kTransfer, Error(detail));
  }
}

}  // namespace

struct Client::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

// Global setup has to come before curl_easy_init. A handle that can't be created doesn't throw
// here; it stays null and every later Do reports it.
Client::Client() : handle_(std::make_unique<Handle>()) {
  GlobalInit();
  handle_->curl = curl_easy_init();
}

// Defaulted here and not in the class, because unique_ptr needs the complete Handle to delete it.
Client::~Client() = default;

Outcome Client::Do(const Request& request) {
  CURL* curl = handle_->curl;
  if (curl == nullptr) {
    return std::unexpected(Failed(Stage::kRequest, Error("cannot create an HTTP client")));
  }
  Slist headers;
  auto add_header = [&headers](const std::string& line) {
    // On failure the append returns null and leaves the old list intact, still owned by headers.
    // On success it returns the head, usually the same pointer, so ownership is released before
    // reset; otherwise reset would free the list it had just been given.
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l == nullptr) return false;
    (void)headers.release();
    headers.reset(l);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // A line break would end this header early and let the rest of the value pass as further
    // headers.
    if (HasLineBreak(name) || HasLineBreak(value)) {
      return std::unexpected(
          Failed(Stage::kRequest,
                 Error(fmt::format("invalid header field value for {}", base::GoQuote(name)))));
    }
    if (!add_header(name + ": " + value)) {
      return std::unexpected(Failed(Stage::kRequest, Error("out of memory")));
    }
  }
  // Go's client never waits for "100 Continue"; libcurl would ask for it on large bodies.
  if (!add_header("Expect:"))
    return std::unexpected(Failed(Stage::kRequest, Error("out of memory")));

  // A reused handle keeps its connections but none of the previous exchange's settings.
  curl_easy_reset(curl);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Reply reply;
  Sink sink{request.keep_reply ? &reply.body : nullptr, request.max_reply};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process and
  // not just this thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (request.method == "POST" || request.body) {
    const std::string_view body = request.body.value_or(std::string_view());
    // libcurl keeps this pointer without copying, so the caller's bytes must stay alive until the
    // transfer ends. A null pointer would make libcurl fetch the body through its read callback,
    // hence the literal for an empty view.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data() != nullptr ? body.data() : "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // Replaces only the method word: a PUT with a body is still sent by the POST options above, and
  // a DELETE without one like a GET.
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (request.timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (!request.unix_socket.empty()) {
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  }
  if (request.no_proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  // The first option checks the certificate chain, the second that the certificate names the host;
  // they are switched together.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (request.cancel != nullptr) {
    // Progress reporting is off by default, and without this line the callback would not be called
    // and cancel would go unnoticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.cancel);
  }

  const CURLcode rc = curl_easy_perform(curl);
  // Nothing of this exchange may outlive it in the handle (the header list, the error buffer).
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // Only transport failures end here. A 404 or 500 is a completed exchange and returns a Reply, so
  // callers must look at the status themselves.
  if (rc != CURLE_OK) return std::unexpected(Classify(curl, rc, errbuf, request, sink));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// The temporary Client closes its connection on return; callers with repeated requests save
// reconnecting by keeping a Client.
Outcome Do(const Request& request) { return Client().Do(request); }

Error UrlError(const Request& request, const Failure& failure) {
  // Go names the operation after the method: "Post", "Get", "Delete".
  std::string op = base::AsciiLower(request.method);
  // Only the first letter is raised again: "DELETE" becomes "delete" and then "Delete". An empty
  // method stays empty.
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return Error::WrapText(
      fmt::format("{} {}: {}", op, base::GoQuote(request.url), failure.error.text()),
      failure.error);
}

}  // namespace vigil::httpclient
