// Facts about the host computer: its name, its form factor and the site
// domain of the product's services.
#pragma once

#include <string>
#include <string_view>

namespace vesk::server {

// `VESK_HOST_NAME` when it is not empty, else `PlatformComputerName`.
std::string ComputerName();
// The system host name, trimmed; when it is blank, the trimmed `HOSTNAME`
// variable.
std::string PlatformComputerName();

// "laptop" when a power supply of the machine is a battery, else "tower".
// Worked out once per process.
std::string PlatformHostForm();
// The same answer for a given power-supply class folder (tests).
std::string hostFormFrom(const std::string& powerSupplyDir);

// The operating system and processor as the host card shows them
// ("linux", "amd64").
std::string_view PlatformOS();
std::string_view PlatformArch();

// The built-in domain of the product's services.
inline constexpr std::string_view kDefaultSiteDomain = "vesk.app";
// The `domain` of the first `vesk.json` found in `appDir`, the program's
// folder or that folder's parent; else the built-in domain.
std::string SiteDomain(std::string_view appDir);
// The same with the program's path given (tests).
std::string siteDomainFor(std::string_view appDir, std::string_view exe);

}  // namespace vesk::server
