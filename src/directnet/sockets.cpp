#include "directnet/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace vesk::directnet {

Status BindToCard(int fd, const Card& card) {
  if (!card.name.empty() &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, card.name.c_str(), static_cast<socklen_t>(card.name.size())) != 0 &&
      errno != EPERM && errno != EACCES)
    return Fail(Error::FromErrno("setsockopt SO_BINDTODEVICE", errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, card.ipv4.c_str(), &local.sin_addr) != 1)
    return Fail(Code::kInvalid, "网卡地址无效：" + card.ipv4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Fail(Error::FromErrno("bind", errno));
  return {};
}

Result<osutil::UniqueFd> OpenCardSocket(const Card& card, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno("socket", errno));
  osutil::UniqueFd sock(fd);
  TRY(BindToCard(fd, card));
  return sock;
}

void SetKeepAlive(int fd) {
  int on = 1, secs = 30;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace vesk::directnet
