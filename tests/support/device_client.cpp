/*
 * Runs a Python script as a new child process for each operation, passing the input as JSON on
 * standard input and decoding the result from its standard output.
 */
#include "support/device_client.h"

#include "osutil/process.h"

namespace vesk::e2e {

const std::string& DeviceClient::Script() {
  static const std::string path = VESK_DEVICE_CLIENT;
  return path;
}

Result<jsx::Value> DeviceClient::Op(std::string_view op, const jsx::Value& input) const {
  // The key file is named on each run, since no process outlives its operation.
  osutil::Command cmd{.program = "python3", .args = {Script(), "--key", keyFile_, std::string(op)}};
  auto out = TRY(osutil::Run(std::move(cmd), {.input = TRY(jsx::Marshal(input)), .timeout = std::chrono::seconds(20)}));
  if (!out.status.Success())
    return Fail(Code::kUnknown, fmt::format("device_client.py {} 失败（{}）：{}", op, out.status.code, out.err));
  return jsx::Decode(out.out);
}

}  // namespace vesk::e2e
