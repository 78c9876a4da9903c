/*
 * Carries a peer link over one UDP path. When ICE has a working pair, DTLS runs over it; its
 * completion starts SCTP for data channels and yields the SRTP keys for video. `onRecv` sorts
 * inbound packets by first byte, and decrypted records go into usrsctp, which calls
 * `onSctpReceive` and so reaches the channel. Outbound messages wait in `sendQueue_`, leave
 * through usrsctp into `sendDatagram`, and pass from the DTLS outbox to the agent. `start`,
 * `setRemote` and `answer` must run in that order. Event handlers are copied under a lock and
 * called after its release.
 */
#include "remotep2p/stack.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <agent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <usrsctp.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "base/strings.h"
#include "remotep2p/datachannel.h"
#include "remotep2p/srtp.h"
#include "remotep2p/stun.h"
#include "remotep2p/track.h"

namespace vesk::remotep2p {
namespace {

constexpr uint16_t kSctpPort = 5000;
constexpr int kDtlsMtu = 1200;

// One certificate for the process: devices pin its fingerprint per answer,
// so a new key per link buys nothing.
struct HostCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string fingerprint;  // "sha-256 AB:CD:..."
};

// Bytes 0x0A 0xFF become "0A:FF": no separator goes before the first byte, and no bytes give an
// empty string.
std::string hexColons(const unsigned char* d, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", d[i]);
  return out;
}

// Built by the first caller and kept until the process ends. Null means that no key could be
// generated; `start` turns that into an error, so code that runs after a successful `start` may
// use the result unchecked.
const HostCert* hostCert() {
  static HostCert* cert = [] {
    auto* c = new HostCert();
    c->key = EVP_EC_gen("P-256");
    c->cert = X509_new();
    std::random_device rd;
    // The mask keeps 31 bits, so the serial number cannot come out negative.
    ASN1_INTEGER_set(X509_get_serialNumber(c->cert), static_cast<long>(rd() & 0x7fffffff));
    // Validity starts a day in the past, so that a device whose clock runs behind does not see a
    // certificate from the future.
    X509_gmtime_adj(X509_getm_notBefore(c->cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(c->cert), 30L * 86400);
    X509_set_pubkey(c->cert, c->key);
    X509_NAME* name = X509_get_subject_name(c->cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vesk"), -1, -1, 0);
    // Issuer and subject are the same name, and the certificate is signed with its own key: it is
    // self-signed, and the fingerprint is what ties it to this link.
    X509_set_issuer_name(c->cert, name);
    X509_sign(c->cert, c->key, EVP_sha256());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    X509_digest(c->cert, EVP_sha256(), md, &n);
    c->fingerprint = "sha-256 " + hexColons(md, n);
    return c;
  }();
  return cert->key ? cert : nullptr;
}

class Core;
// usrsctp is given small integers instead of pointers to `Core`. A callback that arrives late
// looks its number up here and finds nothing, where a raw pointer would be dangling. The weak
// references keep the registry from prolonging a link's life.
std::mutex registryMu;
std::map<uintptr_t, std::weak_ptr<Core>> registry;  // guarded by registryMu
// Starts at 1 because `close` reads an `address_` of 0 as "not registered".
uintptr_t nextAddress = 1;                          // guarded by registryMu

// The returned reference keeps the `Core` alive for the length of the callback that asked for it.
// Null covers both an unknown number and a `Core` already being destroyed.
std::shared_ptr<Core> findCore(void* addr) {
  std::lock_guard lock(registryMu);
  auto it = registry.find(reinterpret_cast<uintptr_t>(addr));
  return it == registry.end() ? nullptr : it->second.lock();
}

int sctpOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t);

class StackChannel;

// The libnice agent, the DTLS session over it and the SCTP association over
// that. libnice runs on one GLib thread; usrsctp calls in from its own.
class Core : public std::enable_shared_from_this<Core>, public RtpSink {
 public:
  explicit Core(StackSettings s) : settings_(std::move(s)) {}
  ~Core();
  Status start();
  void close();

  // A state reported before the handlers are set is not repeated to them, so set them before the
  // link can change state.
  void setEvents(TransportEvents e) {
    std::lock_guard lock(mu_);
    events_ = std::move(e);
  }
  Result<std::shared_ptr<DataChannel>> createChannel(uint16_t id, bool reliable);
  Status setRemote(const SdpOffer& offer);
  Result<std::string> answer(const SdpOffer& offer, Clock::time_point deadline, const Scope& scope);
  // `answer` copies the list when it builds its text; sections set after that are not in the
  // answer.
  void setVideoSections(std::vector<VideoSection> v) {
    std::lock_guard lock(mu_);
    videos_ = std::move(v);
  }
  // The handler runs on the GLib thread, from `rtcpInput`, so a slow one holds up the whole link.
  void setRtcpHandler(std::function<void(std::string_view)> h) {
    std::lock_guard lock(mu_);
    rtcpHandler_ = std::move(h);
  }
  Status writeRtp(std::string_view packet) override;
  Status writeRtcp(std::string_view packet) override;

  // From usrsctp.
  void sendDatagram(const void* buf, size_t len);
  int onSctpReceive(void* data, size_t len, const sctp_rcvinfo& rcv, int flags);
  void flushSends();
  // usrsctp calls back with its own locks held: flushing there would take
  // `sendMu_` against a sender inside usrsctp, so the flush runs later on
  // the GLib thread.
  void scheduleFlush();

  Status send(uint16_t sid, bool reliable, bool binary, std::string_view data, StackChannel* ch);
  void resetStream(uint16_t sid);
  void forget(uint16_t sid);

 private:
  friend class StackChannel;
  static void onRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self);
  static void onComponentState(NiceAgent*, guint, guint, guint state, gpointer self);
  static void onGatheringDone(NiceAgent*, guint, gpointer self);
  static gboolean onTimer(gpointer self);

  void startDtls();
  void dtlsInput(const char* buf, size_t len);
  void rtcpInput(const char* buf, size_t len);
  Status sendProtected(Result<std::string> packet);
  void takeOutbox(std::vector<std::string>& out);  // dtlsMu_ held
  void sendAll(std::vector<std::string>& datagrams);
  void emitState(ConnectionState st);
  void sctpUp();
  void sctpConnect();

  StackSettings settings_;
  // A context of the link's own, so its sources run on `thread_` and do not depend on a main loop
  // elsewhere in the process.
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  NiceAgent* agent_ = nullptr;
  std::shared_mutex agentMu_;  // RTP writers hold it shared; `close` frees the agent under it
  guint stream_ = 0;
  guint timer_ = 0;

  std::mutex dtlsMu_;
  SSL_CTX* sslCtx_ = nullptr;  // guarded by dtlsMu_
  SSL* ssl_ = nullptr;         // guarded by dtlsMu_
  // Belongs to `ssl_` after SSL_set_bio and is freed with it.
  BIO* rbio_ = nullptr;
  bool dtlsStarted_ = false, dtlsDone_ = false;  // guarded by dtlsMu_
  // Filled by `bioWrite` during OpenSSL calls. Whoever made the call drains it before releasing
  // the lock and sends the datagrams afterwards, so the agent is not called with `dtlsMu_` held.
  std::vector<std::string> outbox_;             // guarded by dtlsMu_
  std::string remoteFingerprint_;               // upper-case hex with colons
  std::shared_ptr<SrtpSession> srtp_;           // guarded by dtlsMu_; set once DTLS is up

  // The registry number, 0 until `start` assigns one. It also serves as the AF_CONN address of
  // both ends of the association.
  uintptr_t address_ = 0;
  // Users of the socket hold `sockMu_` shared; `close` takes the socket away
  // under it exclusively and closes it after, so no call races the close.
  std::shared_mutex sockMu_;
  struct socket* sock_ = nullptr;  // guarded by sockMu_
  uint16_t remoteSctpPort_ = 5000;

  std::mutex mu_;
  std::condition_variable cv_;
  TransportEvents events_;                                 // guarded by mu_
  std::vector<VideoSection> videos_;                       // guarded by mu_
  std::function<void(std::string_view)> rtcpHandler_;      // guarded by mu_
  // Weak, so the user's reference decides how long a channel lives; an expired entry counts as a
  // free id.
  std::map<uint16_t, std::weak_ptr<StackChannel>> channels_;  // guarded by mu_
  // Pieces of messages still arriving, by stream id, until the piece marked as the end of its
  // message.
  std::map<uint16_t, std::string> partial_;                // guarded by mu_
  bool gathered_ = false;                                  // guarded by mu_
  bool up_ = false;                                        // guarded by mu_
  bool closed_ = false;                                    // guarded by mu_
  bool failed_ = false, disconnected_ = false;             // guarded by mu_
  std::atomic<int64_t> lastRecv_{0};                       // steady ms, 0 before ICE is ready

  // One framed message waiting for room in the SCTP socket. The channel is held weakly: a message
  // may still go out after its channel object is gone, and then there is no buffered amount to
  // correct.
  struct Pending {
    uint16_t sid;
    bool reliable;
    uint32_t ppid;
    std::string data;
    std::weak_ptr<StackChannel> ch;
  };
  // Separate from `mu_` because it stays held during usrsctp_sendv, while callbacks from usrsctp
  // take `mu_`. The order is `sockMu_`, then `sendMu_`, then inside usrsctp `dtlsMu_`; `mu_` must
  // not be held when calling into usrsctp.
  std::mutex sendMu_;
  std::deque<Pending> sendQueue_;  // guarded by sendMu_
};

// One data channel bound to a fixed stream id. It goes from waiting to open to closed and does not
// reopen. Handlers run without `mu_`, so they may call back into the channel, and the weak
// reference to `Core` means that a channel the user keeps does not keep the link up.
class StackChannel : public DataChannel, public std::enable_shared_from_this<StackChannel> {
 public:
  StackChannel(std::weak_ptr<Core> core, uint16_t sid, bool reliable)
      : core_(std::move(core)), sid_(sid), reliable_(reliable) {}
  void setHandlers(DataChannelHandlers h) override {
    bool openNow;
    {
      std::lock_guard lock(mu_);
      handlers_ = std::move(h);
      // A channel that opened before its handlers were set had nobody to tell, so the open event
      // is delivered from here in that case.
      openNow = open_ && !closed_;
    }
    // `buffered_` is a member of the channel: a strong capture would be a cycle that keeps the
    // channel alive for good.
    buffered_.setOnLow([w = weak_from_this()] {
      if (auto c = w.lock()) c->fire(&DataChannelHandlers::onBufferedAmountLow);
    });
    if (openNow) fire(&DataChannelHandlers::onOpen);
  }
  Status sendText(std::string_view data) override { return send(false, data); }
  Status sendBinary(std::string_view data) override { return send(true, data); }
  uint64_t bufferedAmount() const override { return buffered_.amount(); }
  void setBufferedAmountLowThreshold(uint64_t n) override { buffered_.setLowThreshold(n); }
  // A local close resets the stream and frees the id for `createChannel`, but does not fire
  // `onClose`; that event reports a close by the device. Setting `closed_` first makes repeated
  // calls harmless and stops further sends and deliveries.
  void close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    if (auto core = core_.lock()) {
      core->resetStream(sid_);
      core->forget(sid_);
    }
  }

  // Called by `createChannel` when the association is already up, otherwise by `sctpUp`; after the
  // first call it does nothing.
  void opened() {
    {
      std::lock_guard lock(mu_);
      if (open_) return;
      open_ = true;
    }
    fire(&DataChannelHandlers::onOpen);
  }
  void remoteClosed() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    fire(&DataChannelHandlers::onClose);
  }
  // Messages still in flight when the channel closes are dropped here.
  void message(bool binary, std::string_view data) {
    std::function<void(bool, std::string_view)> fn;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      fn = handlers_.onMessage;
    }
    if (fn) fn(binary, data);
  }
  BufferedAmount& buffered() { return buffered_; }

 private:
  // The member pointer picks which handler to run, so the copy-then-call steps are written once.
  // An unset handler is skipped.
  void fire(std::function<void()> DataChannelHandlers::*which) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = handlers_.*which;
    }
    if (fn) fn();
  }
  Status send(bool binary, std::string_view data) {
    {
      std::lock_guard lock(mu_);
      // A message sent too early is refused, not kept for later; callers wait for `onOpen`.
      if (closed_ || !open_) return Fail(Code::kUnavailable, "data channel not open");
    }
    auto core = core_.lock();
    if (!core) return Fail(Code::kUnavailable, "data channel closed");
    return core->send(sid_, reliable_, binary, data, this);
  }

  std::weak_ptr<Core> core_;
  uint16_t sid_;
  bool reliable_;
  BufferedAmount buffered_;
  std::mutex mu_;
  DataChannelHandlers handlers_;  // guarded by mu_
  bool open_ = false, closed_ = false;  // guarded by mu_
};

// Reports success even when the link is gone: to SCTP that looks like a packet lost on the
// network, which it is built to handle.
int sctpOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t) {
  if (auto core = findCore(addr)) core->sendDatagram(buf, len);
  return 0;
}

int sctpReceive(struct socket*, union sctp_sockstore, void* data, size_t len, struct sctp_rcvinfo rcv, int flags,
                void* ulp) {
  auto core = findCore(ulp);
  if (!core) {
    // usrsctp hands ownership of the buffer to this callback, so it is freed on this path too;
    // otherwise `onSctpReceive` frees it.
    free(data);
    return 1;
  }
  return core->onSctpReceive(data, len, rcv, flags);
}

int sctpSendReady(struct socket*, uint32_t, void* ulp) {
  if (auto core = findCore(ulp)) core->scheduleFlush();
  return 0;
}

// Called by OpenSSL while the caller holds `dtlsMu_`. It takes the whole record and reports it as
// written, so OpenSSL never sees a short or blocked write.
int bioWrite(BIO* b, const char* data, int len) {
  auto* out = static_cast<std::vector<std::string>*>(BIO_get_data(b));
  out->emplace_back(data, static_cast<size_t>(len));
  return len;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // The flush must report success: OpenSSL flushes at the end of a handshake flight and would
    // take 0 as a write that has to be retried.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kDtlsMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

// Each write of the DTLS layer is one datagram: kept apart in the outbox.
BIO_METHOD* datagramOut() {
  // The method table is built once and shared by the links; what differs between them is the
  // outbox pointer in the BIO's data.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vesk datagram out");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, [](BIO* b) {
      // A BIO not marked as initialised refuses writes.
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa->sa_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return false;
}

// Applied to this host's addresses and to the device's candidates alike. The address policy comes
// first and holds in loopback mode too; `loopbackOnly` can only narrow it.
bool candidateAllowed(const NiceAddress& a, bool loopbackOnly) {
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&a, text);
  if (!allowIPText(text)) return false;
  if (!loopbackOnly) return true;
  sockaddr_storage ss{};
  nice_address_copy_to_sockaddr(&a, reinterpret_cast<sockaddr*>(&ss));
  return isLoopback(reinterpret_cast<sockaddr*>(&ss));
}

// libnice wants an address, so a STUN name is resolved here; the first entry
// that parses and resolves is the one used.
std::optional<std::pair<std::string, uint16_t>> firstUsableSTUN(const std::vector<std::string>& urls) {
  for (const auto& u : urls) {
    auto parsed = parseSTUNURL(u);
    if (!parsed) continue;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // The lookup blocks the caller of `start`. An entry that does not resolve is skipped and the
    // next one is tried.
    if (getaddrinfo(parsed->host.c_str(), nullptr, &hints, &res) != 0 || !res) continue;
    char host[NI_MAXHOST];
    // NI_NUMERICHOST turns the first result into a literal address without a reverse lookup.
    int rc = getnameinfo(res->ai_addr, res->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(res);
    if (rc == 0) return std::pair(std::string(host), parsed->port);
  }
  return std::nullopt;
}

// By now the registry's weak reference has expired, so usrsctp's callbacks no longer reach this
// object. After an explicit `close` this call returns at once.
Core::~Core() { close(); }

// An error can leave the link half built. `close` checks each part before releasing it, and the
// caller must run it after a failure, as `newStackTransport` does.
Status Core::start() {
  const HostCert* cert = hostCert();
  if (!cert) return Fail(Code::kUnknown, "peer link: no certificate");
  static std::once_flag sctpInit;
  // usrsctp has one global state per process, so it is set up once for all links. Port 0 means no
  // UDP encapsulation: packets leave through `sctpOutput`. ECN is off because no IP header bits
  // travel through the DTLS tunnel.
  std::call_once(sctpInit, [] {
    usrsctp_init(0, sctpOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(1024);
  });

  sslCtx_ = SSL_CTX_new(DTLS_method());
  SSL_CTX_set_min_proto_version(sslCtx_, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(sslCtx_, cert->cert);
  SSL_CTX_use_PrivateKey(sslCtx_, cert->key);
  // The peer's self-signed certificate is checked against the offer's
  // fingerprint once the handshake is done.
  SSL_CTX_set_verify(sslCtx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
  // Offered on every link: the video tracks need the keys, data alone ignores them.
  SSL_CTX_set_tlsext_use_srtp(sslCtx_, std::string(kSrtpProfile).c_str());
  ssl_ = SSL_new(sslCtx_);
  rbio_ = BIO_new(BIO_s_mem());
  // An empty memory BIO would otherwise read as end of file. With -1 OpenSSL sees "try again
  // later", which is right between two datagrams.
  BIO_set_mem_eof_return(rbio_, -1);
  BIO* wbio = BIO_new(datagramOut());
  // The BIO keeps a bare pointer to `outbox_`, which stays valid because `close` frees `ssl_`
  // before the members go.
  BIO_set_data(wbio, &outbox_);
  SSL_set_bio(ssl_, rbio_, wbio);
  // There is no socket to ask for a path MTU, so the query is switched off and the size fixed;
  // handshake messages are split to fit it.
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl_, kDtlsMtu);
  // This side is the DTLS client. `dtlsInput` relies on that when it takes the client's half of
  // the SRTP keys.
  SSL_set_connect_state(ssl_);

  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  agent_ = nice_agent_new_full(ctx_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
  // This side answers, and in ICE the offering side controls. Pairs are UDP only.
  g_object_set(agent_, "controlling-mode", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
  // The property is looked up first because setting one that the library was built without would
  // log a GLib warning.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), "upnp"))
    g_object_set(agent_, "upnp", FALSE, nullptr);
  // About a second for STUN: 250 ms, then 500 ms more.
  g_object_set(agent_, "stun-initial-timeout", 250u, "stun-max-retransmissions", 2u, nullptr);
  if (auto stun = firstUsableSTUN(settings_.stunURLs))
    g_object_set(agent_, "stun-server", stun->first.c_str(), "stun-server-port", static_cast<guint>(stun->second),
                 nullptr);

  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      // Some interfaces have no address, and ifa_addr is null for them.
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
      if (!allowInterface(i->ifa_name)) continue;
      if (isLoopback(i->ifa_addr) != settings_.loopbackOnly) continue;
      NiceAddress a;
      nice_address_init(&a);
      nice_address_set_from_sockaddr(&a, i->ifa_addr);
      if (!candidateAllowed(a, settings_.loopbackOnly)) continue;
      nice_agent_add_local_address(agent_, &a);
    }
    freeifaddrs(ifs);
  }
  // One component is enough: DTLS, RTP and RTCP share the same pair.
  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) return Fail(Code::kUnknown, "peer link: ice stream");
  // Signals and the receive callback are attached before the thread starts, so no event can arrive
  // without a listener.
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(onComponentState), this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(onGatheringDone), this);
  nice_agent_attach_recv(agent_, stream_, 1, ctx_, onRecv, this);

  // Each 50 ms tick drives DTLS retransmission and the check for a silent device.
  GSource* t = g_timeout_source_new(50);
  g_source_set_callback(t, onTimer, this, nullptr);
  timer_ = g_source_attach(t, ctx_);
  g_source_unref(t);
  thread_ = std::thread([this] {
    // Makes this context the thread's default, so GLib code running here that asks for the default
    // gets it.
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });

  {
    std::lock_guard lock(registryMu);
    address_ = nextAddress++;
    // Registered before the socket exists, since the socket's callbacks carry this number.
    // weak_from_this works only when a shared_ptr already owns the object, so `Core` has to be
    // made with make_shared.
    registry[address_] = weak_from_this();
  }
  usrsctp_register_address(reinterpret_cast<void*>(address_));
  // The 64 KiB threshold is the free space in the send buffer at which `sctpSendReady` is called.
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, sctpReceive, sctpSendReady, 64 * 1024,
                         reinterpret_cast<void*>(address_));
  if (!sock_) return Fail(Error::FromErrno("usrsctp_socket", errno));
  // `flushSends` depends on this: a full buffer must return an error at once, not block while
  // locks are held.
  usrsctp_set_non_blocking(sock_, 1);
  // Linger on with zero seconds makes the close abort the association instead of waiting for a
  // graceful shutdown.
  linger lg{1, 0};
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // Small messages go out at once instead of waiting to be combined with later ones.
  int one = 1;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof one);
  int sndbuf = 256 * 1024;
  // What does not fit in these 256 KiB stays in `sendQueue_`.
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  // Without this the stack refuses the stream resets by which channels are closed.
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  sctp_initmsg init{};
  // Asks for 1024 streams each way, so usable stream ids run from 0 to 1023 at most.
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  // Notifications are off by default; these are the three that `onSctpReceive` acts on.
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kSctpPort);
  local.sconn_addr = reinterpret_cast<void*>(address_);
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0)
    return Fail(Error::FromErrno("usrsctp_bind", errno));
  return {};
}

// The order matters: first the socket, then the registry entry, the DTLS goodbye, the thread, and
// last the agent and contexts that the thread was using. It must not be called on the GLib thread,
// which it joins. A second caller returns at once, even if the first is still at work.
void Core::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  struct socket* sock;
  {
    std::unique_lock lock(sockMu_);
    sock = std::exchange(sock_, nullptr);
  }
  // Closed while the registry entry still exists, so the abort can find its way through
  // `sctpOutput` and DTLS.
  if (sock) usrsctp_close(sock);
  if (address_) {
    usrsctp_deregister_address(reinterpret_cast<void*>(address_));
    std::lock_guard lock(registryMu);
    // From here on late usrsctp callbacks find no `Core`.
    registry.erase(address_);
  }
  // A DTLS close_notify tells the device at once, whether or not the SCTP
  // abort got through.
  {
    std::vector<std::string> out;
    {
      std::lock_guard lock(dtlsMu_);
      // Before the handshake is done there is no session to say goodbye to.
      if (ssl_ && dtlsDone_) SSL_shutdown(ssl_);
      takeOutbox(out);
    }
    if (agent_) sendAll(out);
  }
  if (loop_) {
    // The quit runs on the loop's own context. After the join no GLib callback can be using
    // `this`, which the teardown below relies on.
    g_main_context_invoke(ctx_, [](gpointer l) {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_);
    if (thread_.joinable()) thread_.join();
  }
  {
    // Waits for RTP writers still inside `sendProtected`; those that come later find `agent_`
    // null.
    std::unique_lock agent(agentMu_);
    if (agent_) {
      nice_agent_attach_recv(agent_, stream_, 1, ctx_, nullptr, nullptr);
      g_signal_handlers_disconnect_by_data(agent_, this);
      g_object_unref(agent_);
      agent_ = nullptr;
    }
  }
  if (timer_) {
    if (GSource* s = g_main_context_find_source_by_id(ctx_, timer_)) g_source_destroy(s);
    timer_ = 0;
  }
  if (loop_) g_main_loop_unref(loop_);
  if (ctx_) g_main_context_unref(ctx_);
  loop_ = nullptr;
  ctx_ = nullptr;
  std::lock_guard lock(dtlsMu_);
  // Frees both BIOs as well. The null pointers are what `sendDatagram`, `dtlsInput` and
  // `startDtls` test for.
  if (ssl_) SSL_free(ssl_);
  if (sslCtx_) SSL_CTX_free(sslCtx_);
  ssl_ = nullptr;
  sslCtx_ = nullptr;
}

Result<std::shared_ptr<DataChannel>> Core::createChannel(uint16_t id, bool reliable) {
  auto ch = std::make_shared<StackChannel>(weak_from_this(), id, reliable);
  bool up;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Code::kUnavailable, "peer link closed");
    // An id is taken while its channel object lives and has not been closed from this side.
    if (auto it = channels_.find(id); it != channels_.end() && !it->second.expired())
      return Fail(Code::kExists, fmt::format("data channel {} in use", id));
    channels_[id] = ch;
    // Read under the same lock that adds the channel, as `sctpUp` sets the flag and collects
    // channels in one step. A new channel is therefore opened either here or there, and none is
    // missed.
    up = up_;
  }
  if (up) ch->opened();
  return std::shared_ptr<DataChannel>(ch);
}

// Needs an offer with an application section, and must come after `start`. It also starts the
// gathering that `answer` waits for.
Status Core::setRemote(const SdpOffer& offer) {
  const SdpMedia& app = offer.media[*offer.application];
  // Every section is bundled on one transport: the first one's. A device
  // that gives each section credentials and candidates of its own (aiortc)
  // keeps the first section's for the bundle.
  const SdpMedia* first = &app;
  for (const auto& m : offer.media) {
    // Takes the first section with complete credentials. One other than the application section
    // must also be video with a SHA-256 fingerprint. With a usable video section first and the
    // application second, the video's transport is used; if nothing qualifies, `first` stays on
    // the application.
    if (m.rejected() || m.iceUfrag.empty() || m.icePwd.empty()) continue;
    if (&m != &app && (m.kind != "video" || !AsciiLower(m.fingerprint).starts_with("sha-256 "))) continue;
    first = &m;
    break;
  }
  const SdpMedia& t = *first;
  // Drops the eight characters of "sha-256 " and lower-cases the rest, since `dtlsInput` compares
  // in lower case.
  remoteFingerprint_ = AsciiLower(t.fingerprint.substr(8));
  // The SCTP port is a property of the application section, even when the transport comes from a
  // video one.
  remoteSctpPort_ = app.sctpPort;
  if (!nice_agent_set_remote_credentials(agent_, stream_, t.iceUfrag.c_str(), t.icePwd.c_str()))
    return Fail(Code::kInvalid, "sdp: bad ice credentials");
  if (!nice_agent_gather_candidates(agent_, stream_)) return Fail(Code::kUnavailable, "peer link: no local address");
  GSList* list = nullptr;
  for (const auto& a : t.attributes) {
    if (a.name != "candidate") continue;
    // The stored attribute value lacks its name, and the libnice parser expects the complete SDP
    // line.
    std::string line = "a=candidate:" + a.value;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
    if (!c) continue;  // .local names and other forms we cannot reach
    if (c->transport == NICE_CANDIDATE_TRANSPORT_UDP && c->component_id == 1 &&
        candidateAllowed(c->addr, settings_.loopbackOnly)) {
      list = g_slist_append(list, c);
    } else {
      nice_candidate_free(c);
    }
  }
  // Without a usable candidate the link is not given up: the device's own checks can still reveal
  // its address.
  if (list) nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return {};
}

// Waits for gathering, then describes this end. Running into the deadline is no error: the answer
// goes out with the candidates found so far. Cancellation does fail.
Result<std::string> Core::answer(const SdpOffer& offer, Clock::time_point deadline, const Scope& scope) {
  {
    std::unique_lock lock(mu_);
    while (!gathered_ && !scope.done() && Clock::now() < deadline)
      cv_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
  }
  if (scope.done()) return Fail(Scope::canceledError());
  AnswerParams p;
  gchar *ufrag = nullptr, *pwd = nullptr;
  // The strings are allocated for the caller, hence the g_free calls; null becomes an empty
  // string.
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  p.iceUfrag = ufrag ? ufrag : "";
  p.icePwd = pwd ? pwd : "";
  g_free(ufrag);
  g_free(pwd);
  p.fingerprint = hostCert()->fingerprint;
  p.sessionId = std::random_device()();
  p.sctpPort = kSctpPort;
  p.maxMessageSize = settings_.maxMessageSize;
  {
    std::lock_guard lock(mu_);
    p.videos = videos_;
  }
  GSList* cands = nice_agent_get_local_candidates(agent_, stream_, 1);
  for (GSList* i = cands; i; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
    SdpCandidate sc;
    sc.foundation = c->foundation;
    sc.component = c->component_id;
    sc.priority = c->priority;
    char addr[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->addr, addr);
    sc.address = addr;
    sc.port = static_cast<uint16_t>(nice_address_get_port(&c->addr));
    switch (c->type) {
      case NICE_CANDIDATE_TYPE_HOST: sc.type = "host"; break;
      case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: sc.type = "srflx"; break;
      case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: sc.type = "prflx"; break;
      case NICE_CANDIDATE_TYPE_RELAYED: sc.type = "relay"; break;
    }
    // SDP names a related address for candidates that are not host ones: the local base they were
    // derived from.
    if (c->type != NICE_CANDIDATE_TYPE_HOST) {
      nice_address_to_string(&c->base_addr, addr);
      sc.relAddress = addr;
      sc.relPort = static_cast<uint16_t>(nice_address_get_port(&c->base_addr));
    }
    p.candidates.push_back(std::move(sc));
  }
  // The caller owns both the list and the candidates in it.
  g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return buildAnswer(offer, p);
}

void Core::onGatheringDone(NiceAgent*, guint, gpointer self) {
  auto* c = static_cast<Core*>(self);
  {
    std::lock_guard lock(c->mu_);
    c->gathered_ = true;
  }
  c->cv_.notify_all();
}

void Core::onComponentState(NiceAgent*, guint, guint, guint state, gpointer self) {
  auto* c = static_cast<Core*>(self);
  if (state == NICE_COMPONENT_STATE_READY) {
    // A non-zero time arms the silence limits in `onTimer`. READY may be reported again later;
    // `startDtls` ignores the repeats.
    c->lastRecv_ = nowMs();
    c->startDtls();
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    c->emitState(ConnectionState::kFailed);
  }
}

// Failed and disconnected are each reported at most once, because the timer would otherwise repeat
// them every tick; the flags are not cleared. Other states pass through unfiltered.
void Core::emitState(ConnectionState st) {
  std::function<void(ConnectionState)> fn;
  {
    std::lock_guard lock(mu_);
    if (st == ConnectionState::kFailed) {
      if (failed_) return;
      failed_ = true;
    }
    if (st == ConnectionState::kDisconnected) {
      if (disconnected_) return;
      disconnected_ = true;
    }
    fn = events_.onState;
  }
  // This can be the GLib thread, so the handler must not call `close` directly: the join there
  // would wait for its own thread.
  if (fn) fn(st);
}

gboolean Core::onTimer(gpointer self) {
  auto* c = static_cast<Core*>(self);
  std::vector<std::string> out;
  {
    std::lock_guard lock(c->dtlsMu_);
    // Resends the last handshake flight if OpenSSL's own timer has run out, and does nothing
    // otherwise. UDP may lose a flight, so without this tick one lost packet could stall the
    // handshake.
    if (c->ssl_ && c->dtlsStarted_ && !c->dtlsDone_) DTLSv1_handle_timeout(c->ssl_);
    c->takeOutbox(out);
  }
  c->sendAll(out);
  // The limits count from the last packet the device sent on the pair.
  int64_t last = c->lastRecv_.load();
  if (last) {
    int64_t quiet = nowMs() - last;
    // The longer limit is tested first, since the shorter one has passed by then too. With limits
    // of 5 s and 30 s, for example, 6 s of silence reports disconnected and 31 s reports failed.
    if (quiet > c->settings_.failedTimeout.count()) c->emitState(ConnectionState::kFailed);
    else if (quiet > c->settings_.disconnectedTimeout.count()) c->emitState(ConnectionState::kDisconnected);
  }
  return G_SOURCE_CONTINUE;
}

void Core::takeOutbox(std::vector<std::string>& out) {
  for (auto& d : outbox_) out.push_back(std::move(d));
  outbox_.clear();
}

// Call it without `dtlsMu_`. Send results are ignored: lost handshake flights are repeated by the
// timer and lost data by SCTP.
void Core::sendAll(std::vector<std::string>& datagrams) {
  for (const auto& d : datagrams) nice_agent_send(agent_, stream_, 1, d.size(), d.data());
  datagrams.clear();
}

void Core::startDtls() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(dtlsMu_);
    if (dtlsStarted_ || !ssl_) return;
    dtlsStarted_ = true;
    // Writes the first flight into the outbox. It cannot finish without a reply, so the result is
    // not looked at; `dtlsInput` carries on from here.
    SSL_do_handshake(ssl_);
    takeOutbox(out);
  }
  sendAll(out);
}

void Core::onRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
  auto* c = static_cast<Core*>(self);
  c->lastRecv_ = nowMs();
  if (len == 0) return;
  uint8_t first = static_cast<uint8_t>(buf[0]);
  // The first byte tells the protocols apart: DTLS record types fall in 20-63 (22 is a handshake
  // record), while RTP and RTCP start with version 2 in the top bits, giving 128-191.
  if (first >= 20 && first <= 63) {
    c->dtlsInput(buf, len);
  } else if (first >= 128 && first <= 191 && len >= 8) {
    // RTP and RTCP share the pair (RFC 7983); tracks are send-only, so only
    // RTCP is read.
    uint8_t type = static_cast<uint8_t>(buf[1]);
    // The second byte splits RTCP from RTP: a picture loss indication has type 206 and is read,
    // while RTP payload type 102 shows as 102, or 230 with the marker bit, and is ignored.
    if (type >= 192 && type <= 223) c->rtcpInput(buf, len);
  }
}

void Core::rtcpInput(const char* buf, size_t len) {
  std::shared_ptr<SrtpSession> srtp;
  {
    std::lock_guard lock(dtlsMu_);
    // The copied reference keeps the session alive, so decryption runs without holding up DTLS.
    // The two write methods do the same.
    srtp = srtp_;
  }
  if (!srtp) return;
  auto plain = srtp->unprotectRtcp(std::string_view(buf, len));
  // Packets that are forged, damaged or replayed are dropped without notice.
  if (!plain) return;
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lock(mu_);
    h = rtcpHandler_;
  }
  if (h) h(*plain);
}

// Takes the protection step's result as it is, so an encryption error is passed on without
// sending.
Status Core::sendProtected(Result<std::string> packet) {
  if (!packet) return Fail(packet.error());
  // The tracks write from their channels' tasks: the agent stays until the
  // last of them is out.
  std::shared_lock agent(agentMu_);
  if (!agent_) return Fail(Code::kUnavailable, "peer link closed");
  {
    std::lock_guard lock(mu_);
    // `close` sets this flag well before it clears `agent_`, so writers stop early in the
    // teardown.
    if (closed_) return Fail(Code::kUnavailable, "peer link closed");
  }
  // A full socket buffer drops the packet, as a network would; repair is
  // the tracks' business.
  nice_agent_send(agent_, stream_, 1, packet->size(), packet->data());
  return {};
}

Status Core::writeRtp(std::string_view packet) {
  std::shared_ptr<SrtpSession> srtp;
  {
    std::lock_guard lock(dtlsMu_);
    srtp = srtp_;
  }
  // Stays so until the DTLS handshake is done, and for good if the device agreed to no SRTP
  // profile. Data channels work either way.
  if (!srtp) return Fail(Code::kUnavailable, "srtp not ready");
  return sendProtected(srtp->protectRtp(packet));
}

Status Core::writeRtcp(std::string_view packet) {
  std::shared_ptr<SrtpSession> srtp;
  {
    std::lock_guard lock(dtlsMu_);
    srtp = srtp_;
  }
  if (!srtp) return Fail(Code::kUnavailable, "srtp not ready");
  return sendProtected(srtp->protectRtcp(packet));
}

// Feeds one datagram to OpenSSL, finishes the handshake if it can, and collects decrypted records.
// Everything that leaves the object happens after `dtlsMu_` is released, because usrsctp answers
// through `sendDatagram`, which takes that lock again.
void Core::dtlsInput(const char* buf, size_t len) {
  std::vector<std::string> out, records;
  bool nowDone = false, bad = false;
  {
    std::lock_guard lock(dtlsMu_);
    if (!ssl_) return;
    BIO_write(rbio_, buf, static_cast<int>(len));
    if (!dtlsDone_) {
      if (SSL_do_handshake(ssl_) == 1) {
        dtlsDone_ = nowDone = true;
        X509* peer = SSL_get1_peer_certificate(ssl_);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        // The verify callback accepts any certificate, so this comparison with the offer's
        // fingerprint is what ties the handshake to the device. A missing certificate or failed
        // digest counts as a mismatch.
        bad = !peer || !X509_digest(peer, EVP_sha256(), md, &n) || AsciiLower(hexColons(md, n)) != remoteFingerprint_;
        X509_free(peer);
        if (!bad && SSL_get_selected_srtp_profile(ssl_)) {
          unsigned char keying[kSrtpKeyingBytes];
          static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
          // The label goes in without its terminating zero, and no context is passed; both ends
          // must do the same to derive equal keys.
          if (SSL_export_keying_material(ssl_, keying, sizeof keying, kLabel, sizeof kLabel - 1, nullptr, 0, 0) == 1) {
            auto s = SrtpSession::make(std::string_view(reinterpret_cast<char*>(keying), sizeof keying), true);
            if (s) srtp_ = std::move(*s);
          }
          // Wipes the keys in a way that optimisation cannot remove, whether or not a session was
          // made.
          OPENSSL_cleanse(keying, sizeof keying);
        }
      } else {
        int err = SSL_get_error(ssl_, -1);
        // Only a protocol error is fatal here; wanting more input is the normal state between
        // flights.
        bad = err == SSL_ERROR_SSL;
      }
    }
    if (dtlsDone_ && !bad) {
      char rec[65536];
      // One datagram can carry several records, and application data can directly follow the last
      // handshake message, so it reads until nothing is left.
      while (true) {
        int n = SSL_read(ssl_, rec, sizeof rec);
        if (n <= 0) break;
        records.emplace_back(rec, static_cast<size_t>(n));
      }
    }
    takeOutbox(out);
  }
  sendAll(out);
  if (bad) {
    emitState(ConnectionState::kFailed);
    return;
  }
  // The association is started before early records are fed in, so they meet a socket that is
  // already connecting.
  if (nowDone) sctpConnect();
  for (const auto& r : records) usrsctp_conninput(reinterpret_cast<void*>(address_), r.data(), r.size(), 0);
}

void Core::scheduleFlush() {
  // Checking `closed_` and attaching the source happen under one lock, so no source is added once
  // `close` has begun. The bare `this` in the callback holds because `close` joins the thread that
  // runs it.
  std::lock_guard lock(mu_);
  if (closed_ || !ctx_) return;
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer self) {
        static_cast<Core*>(self)->flushSends();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(idle, ctx_);
  g_source_unref(idle);
}

void Core::sctpConnect() {
  std::shared_lock sl(sockMu_);
  if (!sock_) return;
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remoteSctpPort_);
  // The remote address is this link's own number, as an AF_CONN address only has to tell usrsctp
  // which link a packet belongs to. The call does not block; success arrives later as
  // SCTP_COMM_UP.
  remote.sconn_addr = reinterpret_cast<void*>(address_);
  usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
}

// Called by usrsctp, on its timer thread or on whichever thread is sending. Packets are dropped
// until the handshake is done, and each SCTP packet becomes one DTLS record and so one datagram.
void Core::sendDatagram(const void* buf, size_t len) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(dtlsMu_);
    if (!ssl_ || !dtlsDone_) return;
    SSL_write(ssl_, buf, static_cast<int>(len));
    takeOutbox(out);
  }
  sendAll(out);
}

void Core::sctpUp() {
  // Heartbeats every second: the device's acknowledgements keep the pair
  // counted as alive when no data flows.
  sctp_paddrparams pp{};
  pp.spp_assoc_id = SCTP_ALL_ASSOC;
  pp.spp_hbinterval = static_cast<uint32_t>(settings_.keepAliveInterval.count());
  pp.spp_flags = SPP_HB_ENABLE;
  {
    std::shared_lock sl(sockMu_);
    if (sock_) usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
  }
  // Collected under the lock and opened after it, since an `onOpen` handler may create a channel,
  // which locks `mu_` again.
  std::vector<std::shared_ptr<StackChannel>> open;
  {
    std::lock_guard lock(mu_);
    up_ = true;
    for (auto& [_, w] : channels_)
      if (auto c = w.lock()) open.push_back(c);
  }
  for (auto& c : open) c->opened();
}

int Core::onSctpReceive(void* data, size_t len, const sctp_rcvinfo& rcv, int flags) {
  // Copied so that the usrsctp buffer can be freed in one place, ahead of the many returns below.
  std::string bytes(static_cast<const char*>(data), len);
  free(data);
  if (flags & MSG_NOTIFICATION) {
    auto* n = reinterpret_cast<const sctp_notification*>(bytes.data());
    if (len < sizeof(n->sn_header)) return 1;
    if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE) {
      uint16_t st = n->sn_assoc_change.sac_state;
      if (st == SCTP_COMM_UP) sctpUp();
      if (st == SCTP_COMM_LOST || st == SCTP_SHUTDOWN_COMP || st == SCTP_CANT_STR_ASSOC)
        emitState(ConnectionState::kClosed);
    } else if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT) {
      const auto& ev = n->sn_strreset_event;
      if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
        // The ids follow the fixed part of the event: four extra bytes mean two streams.
        size_t count = (ev.strreset_length - sizeof(ev)) / sizeof(uint16_t);
        for (size_t i = 0; i < count; ++i) {
          std::shared_ptr<StackChannel> c;
          {
            std::lock_guard lock(mu_);
            if (auto it = channels_.find(ev.strreset_stream_list[i]); it != channels_.end()) c = it->second.lock();
          }
          if (c) c->remoteClosed();
        }
      }
    } else if (n->sn_header.sn_type == SCTP_SENDER_DRY_EVENT) {
      // Everything handed to SCTP has been acknowledged, so this is another chance to move the
      // queue.
      scheduleFlush();
    }
    return 1;
  }
  std::shared_ptr<StackChannel> ch;
  std::string whole;
  std::function<void()> inband;
  Incoming in;
  {
    std::lock_guard lock(mu_);
    // usrsctp may deliver a long message in pieces; they are joined by stream id.
    std::string& part = partial_[rcv.rcv_sid];
    part += bytes;
    if (!(flags & MSG_EOR)) {
      // Nothing a device may send is near this large; keep the prefix, whose
      // size alone ends the channel.
      if (part.size() > 262144) part.resize(262144);
      return 1;
    }
    // The swap takes the text without a copy. The erase then ends the life of `part`, which must
    // not be used below.
    whole.swap(part);
    partial_.erase(rcv.rcv_sid);
    in = classifyIncoming(ntohl(rcv.rcv_ppid), whole);
    // A request to open a channel in band creates nothing here; it is only reported. Other known
    // kinds go to the channel with this stream id, and are dropped if there is none.
    if (in.kind == MessageKind::kOpenRequest) {
      inband = events_.onInbandChannel;
    } else if (in.kind != MessageKind::kUnknown) {
      if (auto it = channels_.find(rcv.rcv_sid); it != channels_.end()) ch = it->second.lock();
    }
  }
  if (ch) ch->message(in.kind == MessageKind::kBinary, in.data);
  if (inband) inband();
  return 1;
}

// Success means queued, not sent. Going through the queue even when the socket has room keeps new
// messages behind those still waiting.
Status Core::send(uint16_t sid, bool reliable, bool binary, std::string_view data, StackChannel* ch) {
  Outgoing o = frameOutgoing(binary, data);
  Pending p{sid, reliable, o.ppid, std::string(o.payload), std::static_pointer_cast<StackChannel>(ch->shared_from_this())};
  // Counted before the message is visible in the queue; otherwise a flush on another thread could
  // report it sent before it was added.
  ch->buffered().queued(p.data.size());
  {
    std::lock_guard lock(sendMu_);
    sendQueue_.push_back(std::move(p));
  }
  flushSends();
  return {};
}

// Moves queued messages into the socket until it is full. Holding `sendMu_` across the send keeps
// two threads from swapping the order of messages. With the socket gone, the queue is left as it
// is.
void Core::flushSends() {
  std::vector<std::pair<std::shared_ptr<StackChannel>, size_t>> done;
  {
    std::shared_lock sl(sockMu_);
    std::lock_guard lock(sendMu_);
    while (!sendQueue_.empty() && sock_) {
      Pending& p = sendQueue_.front();
      sctp_sendv_spa spa{};
      spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
      spa.sendv_sndinfo.snd_sid = p.sid;
      spa.sendv_sndinfo.snd_ppid = htonl(p.ppid);
      spa.sendv_sndinfo.snd_flags = SCTP_EOR;
      if (!p.reliable) {
        spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        // Zero retransmissions: a lost message on an unreliable channel is given up, and being
        // unordered it does not hold back later ones.
        spa.sendv_prinfo.pr_value = 0;
      }
      ssize_t n = usrsctp_sendv(sock_, p.data.data(), p.data.size(), nullptr, 0, &spa, sizeof spa,
                                SCTP_SENDV_SPA, 0);
      // A full buffer leaves the message at the front for the next flush. On other errors it is
      // dropped but still counted as sent, so one bad message cannot block the queue or leave the
      // buffered amount too high.
      if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS)) break;
      if (auto c = p.ch.lock()) done.emplace_back(std::move(c), p.data.size());
      sendQueue_.pop_front();
    }
  }
  // Done after the locks are released: this can fire `onBufferedAmountLow`, whose handler may well
  // send again and come back to `sendMu_`.
  for (auto& [c, n] : done) c->buffered().sent(n);
}

void Core::resetStream(uint16_t sid) {
  std::shared_lock sl(sockMu_);
  if (!sock_) return;
  // The structure ends in an open array, so room for one stream id is added by hand.
  std::vector<char> buf(sizeof(sctp_reset_streams) + sizeof(uint16_t));
  auto* rs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  // Resets the direction this side sends in; the other direction is the device's to reset.
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = 1;
  rs->srs_stream_list[0] = sid;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs, static_cast<socklen_t>(buf.size()));
}

void Core::forget(uint16_t sid) {
  std::lock_guard lock(mu_);
  channels_.erase(sid);
}

// The user's handle on a link. Its destructor closes the `Core` explicitly, because a callback may
// hold another reference for a moment and the link should not wait for that.
class StackTransport : public PeerTransport {
 public:
  explicit StackTransport(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~StackTransport() override { core_->close(); }
  void setEvents(TransportEvents e) override { core_->setEvents(std::move(e)); }
  // The name is not used; a channel is known by its stream id alone.
  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string&, uint16_t id, bool reliable) override {
    return core_->createChannel(id, reliable);
  }
  Status setRemoteDescription(const SdpOffer& offer) override { return core_->setRemote(offer); }
  Result<std::string> answer(const SdpOffer& offer, Clock::time_point deadline, const Scope& scope) override {
    return core_->answer(offer, deadline, scope);
  }
  // Borrowed from this object: the pointer must not outlive the transport. After `close`, writes
  // through it return an error.
  RtpSink* rtpSink() override { return core_.get(); }
  void setVideoSections(std::vector<VideoSection> v) override { core_->setVideoSections(std::move(v)); }
  void setRtcpHandler(std::function<void(std::string_view)> h) override { core_->setRtcpHandler(std::move(h)); }
  void close() override { core_->close(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::unique_ptr<PeerTransport>> newStackTransport(const StackSettings& settings) {
  auto core = std::make_shared<Core>(settings);
  if (auto st = core->start(); !st) {
    // Releases whatever `start` had already built, including the running thread, before the error
    // is returned.
    core->close();
    return Fail(st.error());
  }
  return std::unique_ptr<PeerTransport>(new StackTransport(std::move(core)));
}

}  // namespace vesk::remotep2p
