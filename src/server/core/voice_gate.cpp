// The voice summary as the areas below the voice area write it.
#include "server/core/part.h"

namespace vesk::server {

jsx::ObjectPtr ToJSON(const VoiceSummary& v) {
  auto o = jsx::Obj({{"signedStream", v.signedStream}, {"configured", v.configured}});
  if (!v.mode.empty()) o->Set("mode", v.mode);
  if (!v.activeSource.empty()) o->Set("activeSource", v.activeSource);
  if (!v.orgName.empty()) o->Set("orgName", v.orgName);
  if (v.orgAvailable) o->Set("orgAvailable", true);
  if (v.orgDisabled) o->Set("orgDisabled", true);
  return o;
}

}  // namespace vesk::server
