// The HTTP transport on libcurl: a direct pool (no proxy, dials through the
// card) and a system pool (the environment's proxy, ordinary dials).
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "directnet/directnet.h"
#include "directnet/sockets.h"

namespace vesk::directnet {

std::string CertDER(X509* cert) {
  std::string der;
  if (!cert) return der;
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

namespace {

// The system's own service domains and those of the domestic speech and
// agent vendors.
constexpr std::string_view kPreferred[] = {"vesk.dev", "vesk.cn", "volces.com", "bytedance.com", "codebuddy.ai",
                                           "codebuddy.cn"};

bool underDomain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

class StrBody : public Body {
 public:
  explicit StrBody(std::string d) : data_(std::move(d)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct Pool {
  std::mutex mu;
  std::vector<CURL*> idle;  // guarded by mu
  std::mutex shareMu;

  ~Pool() {
    CloseIdle();
    if (share) curl_share_cleanup(share);
  }
  // The shared TLS sessions, made by the first request.
  CURLSH* Share() {
    std::call_once(shareOnce, [this] {
      share = curl_share_init();
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data, curl_lock_access, void* p) {
        static_cast<Pool*>(p)->shareMu.lock();
      });
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC,
                        +[](CURL*, curl_lock_data, void* p) { static_cast<Pool*>(p)->shareMu.unlock(); });
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    });
    return share;
  }
  CURL* Take() {
    {
      std::lock_guard l(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Put(CURL* h) {
    std::lock_guard l(mu);
    if (idle.size() < 8) idle.push_back(h);
    else curl_easy_cleanup(h);
  }
  void CloseIdle() {
    std::vector<CURL*> old;
    {
      std::lock_guard l(mu);
      old.swap(idle);
    }
    for (CURL* h : old) curl_easy_cleanup(h);
  }

 private:
  std::once_flag shareOnce;
  CURLSH* share = nullptr;
};

// How one attempt reaches the host.
struct Plan {
  bool viaCard = false;  // dial through the card to `address`
  Card card;
  std::string address;
  std::string host;
  long port = 0;
};

using PeerCheck = std::function<Status(std::string_view, std::string_view)>;

struct Attempt {
  Request* req = nullptr;
  Response resp;
  const Plan* plan = nullptr;
  const std::function<Status(const Context&)>* before = nullptr;
  const PeerCheck* peerCheck = nullptr;
  std::chrono::milliseconds handshake{1800};
  std::chrono::milliseconds headerTimeout{0};
  std::atomic<bool> connected{false};
  std::optional<Error> bodyError, sinkError, beforeError, checkError;
  bool tooLarge = false;
  bool headerTimedOut = false;
  bool headSeen = false;     // the final response's head is complete
  long headStatus = 0;       // of the status line being read
  Clock::time_point sentAt;  // the request went out whole (max: not yet)
  int64_t bodySent = 0;
};

size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto* a = static_cast<Attempt*>(p);
  auto got = a->req->body->Read(buf, size * n);
  if (!got) {
    a->bodyError = got.error();
    return CURL_READFUNC_ABORT;
  }
  a->bodySent += static_cast<int64_t>(*got);
  // A body of known size is read no further than its size.
  if ((*got == 0 && size * n > 0) || (a->req->bodySize >= 0 && a->bodySent >= a->req->bodySize))
    a->sentAt = Clock::now();
  return *got;
}

size_t onWrite(char* data, size_t size, size_t n, void* p) {
  auto* a = static_cast<Attempt*>(p);
  size_t len = size * n;
  if (a->req->onData) {
    if (Status st = a->req->onData(std::string_view(data, len)); !st) {
      a->sinkError = st.error();
      return 0;
    }
    return len;
  }
  if (a->resp.body.size() + len > a->req->maxBody) {
    a->tooLarge = true;
    return 0;
  }
  a->resp.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* a = static_cast<Attempt*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    a->resp.headers.clear();  // a new response (after 100 Continue or a proxy's CONNECT)
    size_t sp = line.find(' ');
    a->headStatus = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (a->headStatus >= 200 && !a->headSeen) {
      a->headSeen = true;
      if (a->req->onHead) {
        if (Status st = a->req->onHead(a->headStatus, a->resp.headers); !st) {
          a->sinkError = st.error();
          return 0;
        }
      }
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    a->resp.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Attempt*>(p);
  if (a->req->ctx.stop.stop_requested()) return 1;
  if (a->headerTimeout.count() > 0 && !a->headSeen && a->sentAt != Clock::time_point::max() &&
      Clock::now() - a->sentAt > a->headerTimeout) {
    a->headerTimedOut = true;
    return 1;
  }
  return 0;
}

int onPrereq(void* p, char*, char*, int, int) {
  auto* a = static_cast<Attempt*>(p);
  a->connected = true;
  if (a->req->onConnection) a->req->onConnection();
  if (!a->req->body || a->req->bodySize == 0) a->sentAt = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// The peer check in place of the chain and name checks; its refusal is kept
// for the request's error.
int onVerify(X509_STORE_CTX* x, void* p) {
  auto* a = static_cast<Attempt*>(p);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* sni = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  const std::string der = CertDER(X509_STORE_CTX_get0_cert(x));
  Status st = (*a->peerCheck)(sni ? sni : "", der);
  if (st) return 1;
  a->checkError = st.error();
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode onSslCtx(CURL*, void* ctx, void* p) {
  auto* sslCtx = static_cast<SSL_CTX*>(ctx);
  SSL_CTX_set_verify(sslCtx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(sslCtx, onVerify, p);
  return CURLE_OK;
}

curl_socket_t onOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* addr) {
  auto* a = static_cast<Attempt*>(p);
  if (a->before != nullptr && *a->before) {
    if (Status st = (*a->before)(a->req->ctx.Within(a->handshake)); !st) {
      a->beforeError = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN && a->plan->viaCard && addr->family == AF_INET) {
    if (Status st = BindToCard(fd, a->plan->card); !st) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
  }
  SetKeepAlive(fd);
  return fd;
}

Code codeOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return Code::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK: return Code::kCanceled;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return Code::kUnavailable;
    default: return Code::kIO;
  }
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::shared_ptr<Body> StringBody(std::string data) { return std::make_shared<StrBody>(std::move(data)); }

std::string Response::Get(std::string_view name) const {
  for (const Header& h : headers)
    if (h.name.size() == name.size() && ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) return h.value;
  return {};
}

struct Transport::Impl {
  Options opts;
  std::shared_ptr<Routes> routes;
  std::mutex relayMu;
  std::string relayDomain;  // guarded by relayMu
  Pool direct, system;

  bool preferDirect(const std::string& host) {
    if (opts.pinned) return true;
    for (std::string_view d : kPreferred)
      if (underDomain(host, d)) return true;
    std::lock_guard l(relayMu);
    return underDomain(host, relayDomain);
  }

  struct Outcome {
    Result<Response> result;
    bool connected = false;
  };

  // One attempt on one pool. The body is not closed here.
  Outcome perform(Pool& pool, bool noProxy, const Plan& plan, Request& req) {
    Attempt a;
    a.req = &req;
    a.plan = &plan;
    a.before = &opts.before;
    a.handshake = opts.handshakeTimeout;
    a.headerTimeout = opts.headerTimeout;
    a.sentAt = Clock::time_point::max();
    if (opts.peerCheck) a.peerCheck = &opts.peerCheck;
    CURL* h = pool.Take();
    if (h == nullptr) return {Fail(Code::kUnknown, "curl 初始化失败"), false};
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, pool.Share());
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 8L);
    if (opts.idleTimeout.count() > 0) curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idleTimeout.count()));
    if (opts.compress) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (a.peerCheck) {
      // The peer is known by its key alone; a resumed session would skip the check.
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
      curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslCtx);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &a);
    }
    curl_slist* connectTo = nullptr;
    if (!opts.connectTo.empty()) {
      connectTo = curl_slist_append(connectTo, ("::" + opts.connectTo).c_str());
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
    }
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The trust store the OpenSSL convention names, which libcurl itself
    // does not read (a private CA, the tests' own).
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    if (noProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &a);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &a);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &a);
    curl_slist* resolve = nullptr;
    if (plan.viaCard) {
      std::string entry = plan.host + ":" + std::to_string(plan.port) + ":" + plan.address;
      resolve = curl_slist_append(resolve, entry.c_str());
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(1800 + opts.handshakeTimeout.count()));  // dial + TLS handshake
    } else {
      long connectMs = opts.connectTimeout.count() > 0 ? static_cast<long>(opts.connectTimeout.count()) : 30000L;
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    }
    if (req.ctx.deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(req.ctx.deadline - Clock::now()).count();
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }
    curl_slist* headers = nullptr;
    for (const Header& hd : req.headers) headers = curl_slist_append(headers, (hd.name + ": " + hd.value).c_str());
    if (req.body) {
      headers = curl_slist_append(headers, "Expect:");
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &a);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodySize));
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t connectTime = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime);
    // Options pointing at our lists and callbacks must not outlive them.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
    pool.Put(h);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_slist_free_all(connectTo);

    bool connected = a.connected.load();
    if (plan.viaCard && !connected && connectTime == 0)
      routes->NoteDialFailure(plan.card, plan.host, plan.address);
    if (rc == CURLE_OK) {
      a.resp.status = status;
      return {std::move(a.resp), true};
    }
    if (a.beforeError) return {Fail(*a.beforeError), connected};
    if (a.checkError) return {Fail(a.checkError->code, "curl: TLS 握手失败：" + a.checkError->message), connected};
    if (a.headerTimedOut) return {Fail(Code::kTimeout, "curl: 等待回复超时"), connected};
    if (a.bodyError) return {Fail(*a.bodyError), connected};
    if (a.sinkError) return {Fail(*a.sinkError), connected};
    if (a.tooLarge) return {Fail(Code::kTooLarge, "回复内容太大"), connected};
    return {Fail(codeOf(rc), std::string("curl: ") + curl_easy_strerror(rc)), connected};
  }

  // The direct pool, dialing through the card unless the host is local or
  // the instance isolated.
  Outcome viaDirect(Request& req, const std::string& host, long port) {
    Plan plan;
    plan.host = host;
    plan.port = port;
    if (!IsLocal(host) && !Isolated()) {
      auto resolved = routes->Resolve(req.ctx.Within(std::chrono::milliseconds(1800)), host);
      if (!resolved || resolved->address.empty()) return {Fail(Code::kUnavailable, "物理网卡未取得真实地址"), false};
      plan.viaCard = true;
      plan.card = resolved->card;
      plan.address = resolved->address;
    }
    return perform(direct, true, plan, req);
  }

  Result<Response> roundTrip(Request& req) {
    CURLU* u = curl_url();
    std::string host;
    long port = 0;
    if (curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK) {
      char* hp = nullptr;
      if (curl_url_get(u, CURLUPART_HOST, &hp, 0) == CURLUE_OK) {
        host = hp;
        curl_free(hp);
      }
      char* pp = nullptr;
      if (curl_url_get(u, CURLUPART_PORT, &pp, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        port = std::atol(pp);
        curl_free(pp);
      }
    }
    curl_url_cleanup(u);
    if (host.empty()) return Fail(Code::kInvalid, "请求地址无效：" + req.url);
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    host = Hostname(host);

    if (IsLocal(host) || !opts.connectTo.empty()) return perform(direct, true, Plan{}, req).result;
    if (!preferDirect(host)) return perform(system, false, Plan{}, req).result;
    if (Isolated()) return viaDirect(req, host, port).result;

    // Once a connection existed the body may be partly sent: no second try.
    Outcome first = viaDirect(req, host, port);
    if (first.result || first.connected) return std::move(first.result);
    if (req.ctx.Done()) return std::move(first.result);
    return perform(system, false, Plan{}, req).result;
  }
};

Transport::Transport(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->routes = options.routes ? options.routes : Routes::Process();
  impl_->relayDomain = Hostname(options.relayDomain);
  impl_->opts = std::move(options);
}

Transport::~Transport() = default;

Result<Response> Transport::RoundTrip(Request req) {
  // At the first request, not when the transport is made: the library and
  // the dozens it brings stay out of a service that never calls out.
  globalInit();
  auto result = impl_->roundTrip(req);
  if (req.body) req.body->Close();
  return result;
}

void Transport::SetRelayDomain(std::string_view host) {
  std::lock_guard l(impl_->relayMu);
  impl_->relayDomain = Hostname(host);
}

void Transport::Warm(std::string_view hostIn) {
  std::string host = Hostname(hostIn);
  if (host.empty() || Isolated() || IsLocal(host) || !impl_->preferDirect(host)) return;
  std::thread([routes = impl_->routes, host] {
    Context ctx;
    ctx.deadline = Clock::now() + std::chrono::milliseconds(1800);
    (void)routes->Resolve(ctx, host);
  }).detach();
}

void Transport::CloseIdleConnections() {
  impl_->direct.CloseIdle();
  impl_->system.CloseIdle();
}

std::unique_ptr<Transport> NewTransport(std::string_view relayDomain) {
  return std::make_unique<Transport>(Transport::Options{.relayDomain = std::string(relayDomain)});
}

std::unique_ptr<Transport> RelayTransport(std::chrono::milliseconds handshakeTimeout,
                                          std::function<Status(const Context&)> before) {
  return std::make_unique<Transport>(
      Transport::Options{.pinned = true, .handshakeTimeout = handshakeTimeout, .before = std::move(before)});
}

}  // namespace vesk::directnet
