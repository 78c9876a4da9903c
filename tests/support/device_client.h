// The Python test device (`device_client.py` beside this file), written with
// Python's `cryptography` apart from the service's own code: a P-256 signing
// key and box key kept in one file, so that every run speaks for the same
// device.
//
//   e2e::DeviceClient dev(tmp / "phone.json");
//   auto jwk = dev.Op("jwk");                      // its public signing key
//   auto sig = dev.Op("answer", jsx::Obj({{"id", id}, {"challenge", c}}));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::e2e {

class DeviceClient {
 public:
  explicit DeviceClient(std::string keyFile) : keyFile_(std::move(keyFile)) {}

  // Runs one operation of the script with `input` as its JSON argument and
  // answers its JSON result; a failed run gives its standard error.
  [[nodiscard]] Result<jsx::Value> Op(std::string_view op, const jsx::Value& input = {}) const;

  // The path of the script.
  static const std::string& Script();

 private:
  std::string keyFile_;
};

}  // namespace vesk::e2e
