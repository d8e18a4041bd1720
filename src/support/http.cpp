/*
 * Sends HTTP requests through one libcurl easy handle per transport. NewTransport initialises the
 * library before it makes the handle, and each send resets that handle, sets its options again and
 * runs the transfer to its end. While it runs, curl calls onHeader and onBody, which fill the
 * Response living in send's frame. Transport failures and oversized bodies come back as errors,
 * while an HTTP status such as 404 is an ordinary response.
 */
#include "support/http.h"

#include <curl/curl.h>

#include <cerrno>
#include <fmt/format.h>

#include <cctype>

namespace vesk::http {
namespace {

// curl_global_init is not thread-safe; a function-local static runs it once.
Status initCurl() {
  // The result is kept too, so a failed initialisation is reported to every later caller without
  // another try.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Error(std::string("initialising libcurl: ") + curl_easy_strerror(rc));
  return Status::Ok();
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist append(Slist list, const std::string& line) {
  if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
    (void)list.release();  // grown now owns the old entries
    return Slist(grown);
  }
  return list;
}

// Carries the size limit into the C callback and the reason for stopping back out, since the
// callback can only return a byte count.
struct Sink {
  Response* resp;
  size_t cap;
  bool too_large = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Checked before appending, so the body never exceeds the cap: with a cap of 10 and 8 bytes
  // held, 2 more fit and 3 stop the transfer.
  if (sink->resp->body.size() + n > sink->cap) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  sink->resp->body.append(data, n);
  return n;
}

std::string trim(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Returns the full count on each path, because curl takes any other number as a failure and
// aborts.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string line(data, size * count);
  // A new status line (after 100 Continue, say) starts a fresh set.
  if (line.rfind("HTTP/", 0) == 0) {
    resp->headers.clear();
    // In "HTTP/1.1 404 Not Found" the second space follows the code, leaving "Not Found"; without
    // a second space the reason is empty.
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    resp->reason = sp2 == std::string::npos ? "" : trim(line.substr(sp2 + 1));
    return size * count;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over here.
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = trim(line.substr(colon + 1));
  auto [it, inserted] = resp->headers.emplace(name, value);
  // Names are lower-cased first, so repeats in any case meet in one entry: values "a" and "b"
  // become "a, b".
  if (!inserted) it->second += ", " + value;
  return size * count;
}

class CurlTransport : public Transport {
 public:
  CurlTransport(EasyHandle easy, Limits limits) : easy_(std::move(easy)), limits_(limits) {}

  Result<Response> send(const Request& req) override {
    CURL* h = easy_.get();
    // Reset keeps the open connection for reuse but clears the last request.
    curl_easy_reset(h);
    // curl keeps raw pointers to these locals, so they must outlive the perform call; the next
    // send's reset drops the old ones.
    Response resp;
    Sink sink{&resp, limits_.max_body_bytes};
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // An empty string turns proxies off, including those named in environment variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits_.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limits_.total_timeout_ms);

    // Empty values remove curl's own Expect and Content-Type headers, so
    // the request carries exactly the headers that were signed.
    Slist headers = append(Slist(), "Expect:");
    headers = append(std::move(headers), "Content-Type:");
    headers = append(std::move(headers), "Accept:");
    for (const auto& [name, value] : req.headers) headers = append(std::move(headers), name + ": " + value);

    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      // Tells curl not to wait for a body, which an answer to HEAD does not have; req.body is
      // ignored here and for GET.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // Every other method sends its body, even an empty one, with a length.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // curl does not copy this data, so req.body must stay unchanged until the transfer ends. The
      // explicit size lets it hold zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);

    CURLcode rc = curl_easy_perform(h);
    // Tested before rc, which in this case holds only curl's general write error.
    if (sink.too_large)
      return Error(fmt::format("{} {}: answer larger than {} bytes", req.method, req.url, limits_.max_body_bytes));
    if (rc != CURLE_OK) {
      // curl may leave errbuf empty, and then the general text for the code is used.
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
      // A server that does not answer keeps a cause callers can test.
      int err = 0;
      if (rc == CURLE_COULDNT_CONNECT) err = ECONNREFUSED;
      if (rc == CURLE_OPERATION_TIMEDOUT) err = ETIMEDOUT;
      if (rc == CURLE_GOT_NOTHING) err = ECONNRESET;
      return Error(fmt::format("{} {}: {}", req.method, req.url, detail), err);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    return resp;
  }

 private:
  // An easy handle must not be used by two threads at once, so sends on one transport have to take
  // turns.
  EasyHandle easy_;
  Limits limits_;
};

}  // namespace

Result<std::unique_ptr<Transport>> NewTransport(Limits limits) {
  VESK_TRY(initCurl());
  EasyHandle easy(curl_easy_init());
  if (!easy) return Error("initialising libcurl: cannot create a handle");
  return std::unique_ptr<Transport>(std::make_unique<CurlTransport>(std::move(easy), limits));
}

}  // namespace vesk::http
