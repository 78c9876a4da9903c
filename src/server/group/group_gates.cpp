/*
 * Puts the host group and the paired-device store behind two tables of callbacks, s.group and
 * s.devices, so that callers need not know either type. BuildGroup and BuildDevices each create
 * their object first and wire it second, because the wiring captures raw pointers. The callbacks
 * own nothing: the group, the store and the GroupPart itself must stay in place for as long as a
 * callback may run. Refusals and login facts are translated on the way into the plain types used
 * by the callers.
 */
#include "server/group/group_gates.h"

#include <utility>

#include "base/log.h"
#include "config/config.h"
#include "server/core/host.h"
#include "server/group/forward.h"
#include "server/group/pairing_api.h"
#include "server/group/revoke.h"

namespace vesk::server {
namespace {

// Consumes the login facts: the strings are moved out, so the caller's object is spent afterwards.
Device pipelineDevice(devices::LoginFacts&& d) {
  return {.id = std::move(d.id), .publicKey = std::move(d.pin), .hostApp = d.hostApp};
}

void wireGroup(GroupPart& s) {
  // Taken once for every closure below. Giving s.hostGroup another object later would leave them
  // pointing at the old one unless this wiring ran again.
  group::Group* g = s.hostGroup.get();
  s.group.hostId = [g] { return g->ID(); };
  s.group.groupId = [g] { return g->GroupID(); };
  s.group.mySlot = [g] { return static_cast<int>(g->Me().slot); };
  s.group.myName = [g] { return g->MyName(); };
  s.group.me = [g] { return group::ToJSON(g->Me()); };
  s.group.hosts = [g] {
    jsx::List out;
    for (const group::Listed& h : g->Hosts()) out.emplace_back(group::ToJSON(h));
    return out;
  };
  s.group.verifyHostRequest = [g](std::string_view method, std::string_view path, std::string_view query,
                                  std::string_view sign, std::string_view body) {
    // Only success or failure passes through; the value of a successful check is dropped.
    return g->VerifyHostRequest(method, path, query, sign, body).has_value();
  };
  GroupPart* sp = &s;
  // The hand-off's JSON posts to another host, signed as this host.
  s.group.request = [sp, g](int64_t slot, std::string_view path, std::string_view body,
                            std::chrono::milliseconds limit) -> Result<GroupGate::PeerReply> {
    directnet::Context ctx;
    // The limit becomes one fixed point in time, so everything done under this context shares it
    // instead of starting a new wait.
    ctx.deadline = directnet::Clock::now() + limit;
    // The request builder holds these strings by reference, so they must live until DoHostRequest
    // returns. It makes a new request and body for each base address it is given.
    std::string payload(body), target(path);
    auto res = g->DoHostRequest(ctx, slot, sp->relayLong, "POST", target, "", payload,
                                [&](const std::string& base) -> Result<directnet::Request> {
                                  return directnet::Request{
                                      .method = "POST",
                                      .url = base + target,
                                      .headers = {{"Content-Type", "application/json"}},
                                      .body = directnet::StringBody(payload),
                                      .bodySize = static_cast<int64_t>(payload.size()),
                                  };
                                });
    if (!res) {
      // Past the deadline a failure is reported as a timeout whatever its own code was; an earlier
      // one keeps its code.
      if (directnet::Clock::now() >= ctx.deadline) return Fail(Code::kTimeout, res.error().message);
      return std::unexpected(res.error());
    }
    // The status is not judged here: a returned reply with 404 is a value, not an error, and the
    // caller has to look at it.
    return GroupGate::PeerReply{.status = static_cast<int>(res->status), .body = std::move(res->body)};
  };
  s.group.forward = [sp](Request& r, Reply& x, int slot, std::string_view path) { Forward(*sp, r, x, slot, path); };
}

void wireDevices(GroupPart& s) {
  devices::Devices* d = s.paired.get();
  s.devices.check = [d](std::string_view login) -> std::optional<Device> {
    auto dev = d->CheckLogin(login);
    if (!dev) return std::nullopt;
    return pipelineDevice(std::move(*dev));
  };
  // The result reads the other way round from a success flag: empty means accepted, a value is the
  // refusal.
  s.devices.verify = [d](const Device& dev, std::string_view method, std::string_view ep, std::string_view sig,
                         std::string_view body) -> std::optional<DeviceRefusal> {
    // The stored key, not one the request could name: a device removed since
    // its login was checked has no key left to sign with.
    auto stored = d->Find(dev.id);
    if (!stored) return DeviceRefusal{.text = std::string(devices::kErrBadSign), .stale = true};
    auto refusal = d->VerifyRequest(*stored, method, ep, sig, body);
    if (!refusal) return std::nullopt;
    return DeviceRefusal{.text = refusal->error, .stale = refusal->stale};
  };
  s.devices.checkHeader = [d](std::string_view sig) -> std::optional<DeviceRefusal> {
    auto refusal = d->CheckRequestHeader(sig);
    if (!refusal) return std::nullopt;
    return DeviceRefusal{.text = refusal->error, .stale = refusal->stale};
  };
  // Does the same fresh key lookup as `verify`, for callers that hold a digest in place of the
  // body.
  s.devices.verifyDigest = [d](const Device& dev, std::string_view method, std::string_view ep, std::string_view sig,
                               std::string_view digest) -> std::optional<DeviceRefusal> {
    auto stored = d->Find(dev.id);
    if (!stored) return DeviceRefusal{.text = std::string(devices::kErrBadSign), .stale = true};
    auto refusal = d->VerifyRequestDigest(*stored, method, ep, sig, digest);
    if (!refusal) return std::nullopt;
    return DeviceRefusal{.text = refusal->error, .stale = refusal->stale};
  };
  s.devices.boot = [d] { return d->Boot(); };
  GroupPart* sp = &s;
  // Asked again by the device's next request when it cannot be saved now.
  s.devices.setHostApp = [sp](const Device& dev) {
    if (Status st = MarkHostApp(*sp, dev.id); !st) Log("记录本机应用失败：" + st.error().message);
  };
  s.devices.list = [d] {
    jsx::List out;
    for (const devices::Summary& sum : d->List()) out.emplace_back(devices::ToJSON(sum));
    return out;
  };
}

}  // namespace

Status BuildGroup(GroupPart& s) {
  // On failure TRY returns here, before the clients and callbacks are set.
  s.hostGroup = TRY(group::Group::New(config::Home(), ComputerName(), [](std::string_view line) { Log(line); }));
  // The relay clients of host requests and forwarding: neither has an
  // overall limit; long requests wait longer for their answer.
  s.relay = s.hostGroup->ForwardClient(std::chrono::seconds(5), std::chrono::seconds(10));
  // Differs from `relay` only in the second duration, 45 s against 10 s; s.group.request uses this
  // one.
  s.relayLong = s.hostGroup->ForwardClient(std::chrono::seconds(5), std::chrono::seconds(45));
  wireGroup(s);
  return {};
}

void BuildDevices(GroupPart& s) {
  // Must be set before wireDevices, which takes the raw pointer from it.
  s.paired = devices::New(devices::OpenStore(config::Home(), [](std::string_view line) { Log(line); }));
  wireDevices(s);
  // Binding to the group and following its changes: WireGroupLife.
}

}  // namespace vesk::server
