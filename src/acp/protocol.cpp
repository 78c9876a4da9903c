/*
 * Turns protocol records into JSON text and JSON text back into records. Each `Encode` builds a
 * `jsx` object and passes it to `marshal`. Each `Decode` walks the raw text with `eachMember`,
 * which hands key and value to a lambda that picks the field and the reader for it. Strict readers
 * (`text`, `integer`, `truth`, `list`) return a failed `Status` that ends the whole decoding,
 * while `FlexibleString` and `FlexibleInt` turn an odd value into an empty or nearby one. Decoders
 * write straight into `out` without resetting it first, so pass a fresh record and don't rely on
 * its contents after a failure.
 */
#include "acp/protocol.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vesk::acp {

using jsonrpc::IsNullish;
using jsonrpc::KindOf;
using jsonrpc::RawKind;
using jsonrpc::TrimJSON;

namespace {

// ---- Writing ----

std::string marshal(const jsx::Value& v) { return jsx::Marshal(v).value_or("null"); }

// Shared by the encoder of a single block and the one of a whole prompt, so both write a block the
// same way. `type` is written even when empty; a block with type "text" and text "hi" becomes
// {"type":"text","text":"hi"}.
jsx::ObjectPtr contentObject(const ContentBlock& b) {
  auto o = jsx::Obj({{"type", b.type}});
  if (!b.text.empty()) o->Set("text", b.text);
  if (!b.data.empty()) o->Set("data", b.data);
  if (!b.mimeType.empty()) o->Set("mimeType", b.mimeType);
  return o;
}

// ---- Strict reading ----

std::string_view kindName(RawKind k) {
  switch (k) {
    case RawKind::kAbsent:
      return "nothing";
    case RawKind::kNull:
      return "null";
    case RawKind::kBool:
      return "bool";
    case RawKind::kNumber:
      return "number";
    case RawKind::kString:
      return "string";
    case RawKind::kList:
      return "array";
    case RawKind::kObject:
      return "object";
  }
  // Reached only when `k` holds none of the enumerators listed above.
  return "value";
}

// Names the kind found, the field and the type wanted. The raw text `5` read for
// `ContentBlock.text` gives "json: cannot unmarshal number into ContentBlock.text of type string".
// The offending value itself is not put into the message.
std::unexpected<Error> typeErr(std::string_view raw, std::string_view field,
                               std::string_view want) {
  return Fail(Code::kInvalid, fmt::format("json: cannot unmarshal {} into {} of type {}",
                                          kindName(KindOf(raw)), field, want));
}

// Calls `fn(key, value)` for each member of an object that is not null. A
// null object is empty; anything else but an object fails.
template <class Fn>
Status eachMember(std::string_view raw, std::string_view field, Fn&& fn) {
  // Success without a single call of `fn`, so the record keeps its defaults. Decoders that must
  // refuse null call `requireObject` first.
  if (IsNullish(raw)) return {};
  if (KindOf(raw) != RawKind::kObject) return typeErr(raw, field, "object");
  auto members = jsonrpc::ObjectMembers(raw);
  if (!members) return Fail(members.error());
  for (const jsonrpc::RawMember& m : *members) {
    // Null members are dropped here, before any field reader sees them. That is why `text`,
    // `integer` and `truth` can treat null as a type error and yet `"name":null` decodes.
    if (IsNullish(m.value)) continue;
    // The first failure ends the walk. Members handled before it have already been written to the
    // caller's record.
    TRY(fn(m.key, m.value));
  }
  return {};
}

// The kind is checked first so that a wrong type yields the field's own message; an error from
// `Unquote` is passed on as it is, and `out` is then unchanged.
Status text(std::string_view raw, std::string& out, std::string_view field) {
  if (KindOf(raw) != RawKind::kString) return typeErr(raw, field, "string");
  out = TRY(jsonrpc::Unquote(raw));
  return {};
}

// A number that is not a plain 64-bit integer fails just as a string does: `1.5` is reported as a
// number that does not fit type int. `FlexibleInt` is the reader that rounds instead.
Status integer(std::string_view raw, int64_t& out, std::string_view field) {
  auto v = jsonrpc::ParseInt(raw);
  if (!v) return typeErr(raw, field, "int");
  out = *v;
  return {};
}

// Compares the literal itself, hence the trim before it. The quoted string "true" and the number 1
// both fail.
Status truth(std::string_view raw, bool& out, std::string_view field) {
  raw = TrimJSON(raw);
  if (raw != "true" && raw != "false") return typeErr(raw, field, "bool");
  out = raw == "true";
  return {};
}

// Makes an owned copy, since `raw` is only a view into the message being decoded. Nothing but the
// outer whitespace is changed, and a null member does not get here from `eachMember`, so the field
// stays empty for it.
void keepRaw(std::string_view raw, RawJSON& out) { out = std::string(TrimJSON(raw)); }

// A list whose elements decode with `elem(raw, T&)`; a null element stays
// empty.
template <class T, class Elem>
Status list(std::string_view raw, std::vector<T>& out, std::string_view field, Elem&& elem) {
  if (IsNullish(raw)) return {};
  if (KindOf(raw) != RawKind::kList) return typeErr(raw, field, "array");
  auto items = jsonrpc::ListElements(raw);
  if (!items) return Fail(items.error());
  // Elements gather in a local vector and replace `out` only once all have decoded, so one bad
  // element leaves `out` as it was. Callers that tolerate a failure build on this.
  std::vector<T> got;
  got.reserve(items->size());
  for (std::string_view item : *items) {
    T v{};
    // A null element skips `elem` but still takes its place: ["a", null, "b"] read as texts gives
    // "a", "", "b". This also means that a `requireObject` inside `elem` does not reject null
    // elements.
    if (!IsNullish(item)) TRY(elem(item, v));
    got.push_back(std::move(v));
  }
  out = std::move(got);
  return {};
}

// Each element is reported under the name of the list, without its index.
Status texts(std::string_view raw, std::vector<std::string>& out, std::string_view field) {
  return list(raw, out, field,
              [&](std::string_view r, std::string& v) { return text(r, v, field); });
}

Status decodeAgentInfo(std::string_view raw, AgentInfo& out) {
  return eachMember(raw, "agentInfo", [&](const std::string& k, std::string_view v) -> Status {
    if (k == "name") return text(v, out.name, "agentInfo.name");
    if (k == "version") return text(v, out.version, "agentInfo.version");
    return {};
  });
}

Status decodeCaps(std::string_view raw, AgentCapabilities& out) {
  return eachMember(
      raw, "agentCapabilities", [&](const std::string& k, std::string_view v) -> Status {
        // `keepRaw` returns nothing and cannot report a failure, so there is no return here;
        // control runs on through the other tests, none of which matches the same key, to the
        // final success.
        if (k == "_meta") keepRaw(v, out.meta);
        if (k == "loadSession") return truth(v, out.loadSession, "agentCapabilities.loadSession");
        if (k == "promptCapabilities") {
          // The inner lambda captures this reference, and the nested walk finishes before the
          // outer lambda returns.
          PromptCapabilities& p = out.promptCapabilities;
          return eachMember(
              v, "promptCapabilities", [&](const std::string& pk, std::string_view pv) -> Status {
                if (pk == "image") return truth(pv, p.image, "promptCapabilities.image");
                if (pk == "audio") return truth(pv, p.audio, "promptCapabilities.audio");
                if (pk == "embeddedContext")
                  return truth(pv, p.embeddedContext, "promptCapabilities.embeddedContext");
                return {};
              });
        }
        return {};
      });
}

Status decodeModelOption(std::string_view raw, ModelOption& out) {
  return eachMember(raw, "ModelOption", [&](const std::string& k, std::string_view v) -> Status {
    if (k == "modelId") return text(v, out.modelId, "ModelOption.modelId");
    if (k == "name") return text(v, out.name, "ModelOption.name");
    if (k == "description") return text(v, out.description, "ModelOption.description");
    if (k == "_meta") keepRaw(v, out.meta);
    return {};
  });
}

Status decodeModels(std::string_view raw, ModelsInfo& out) {
  return eachMember(raw, "models", [&](const std::string& k, std::string_view v) -> Status {
    if (k == "availableModels")
      return list(v, out.availableModels, "models.availableModels", decodeModelOption);
    if (k == "currentModelId") return text(v, out.currentModelId, "models.currentModelId");
    return {};
  });
}

Status decodeModeOption(std::string_view raw, ModeOption& out) {
  return eachMember(raw, "ModeOption", [&](const std::string& k, std::string_view v) -> Status {
    if (k == "id") return text(v, out.id, "ModeOption.id");
    if (k == "name") return text(v, out.name, "ModeOption.name");
    if (k == "description") return text(v, out.description, "ModeOption.description");
    return {};
  });
}

Status decodeModes(std::string_view raw, ModesInfo& out) {
  return eachMember(raw, "modes", [&](const std::string& k, std::string_view v) -> Status {
    if (k == "availableModes")
      return list(v, out.availableModes, "modes.availableModes", decodeModeOption);
    if (k == "currentModeId") return text(v, out.currentModeId, "modes.currentModeId");
    return {};
  });
}

// Strict about the list itself and about each element being an object. The callers decide what a
// failure means: the session results pass it on, `SessionUpdate` empties its list and carries on.
Status decodeConfigOptions(std::string_view raw, std::vector<ConfigOption>& out) {
  return list(raw, out, "configOptions",
              [](std::string_view r, ConfigOption& o) { return Decode(r, o); });
}

// A counter the agent leaves out stays 0 and looks the same as a reported 0. `totalTokens` is
// taken as sent, not summed from the others.
Status decodeUsage(std::string_view raw, PromptUsage& out) {
  return eachMember(raw, "usage", [&](const std::string& k, std::string_view v) -> Status {
    if (k == "inputTokens") return integer(v, out.inputTokens, "usage.inputTokens");
    if (k == "outputTokens") return integer(v, out.outputTokens, "usage.outputTokens");
    if (k == "cachedReadTokens") return integer(v, out.cachedReadTokens, "usage.cachedReadTokens");
    if (k == "thoughtTokens") return integer(v, out.thoughtTokens, "usage.thoughtTokens");
    if (k == "totalTokens") return integer(v, out.totalTokens, "usage.totalTokens");
    return {};
  });
}

Status decodeCommand(std::string_view raw, AvailableCommand& out) {
  return eachMember(raw, "AvailableCommand",
                    [&](const std::string& k, std::string_view v) -> Status {
                      if (k == "name") return text(v, out.name, "AvailableCommand.name");
                      if (k == "description")
                        return text(v, out.description, "AvailableCommand.description");
                      return {};
                    });
}

// `const` has to be a JSON string here; a choice such as {"const":3} fails, and with it the whole
// request that holds it.
Status decodeChoice(std::string_view raw, ElicitationChoice& out) {
  return eachMember(raw, "ElicitationChoice",
                    [&](const std::string& k, std::string_view v) -> Status {
                      if (k == "const") return text(v, out.constValue, "ElicitationChoice.const");
                      if (k == "title") return text(v, out.title, "ElicitationChoice.title");
                      return {};
                    });
}

// The three ways to list choices go to separate fields and are not merged, so a reader of the
// record has to look at each.
Status decodeItems(std::string_view raw, ElicitationItems& out) {
  return eachMember(raw, "items", [&](const std::string& k, std::string_view v) -> Status {
    if (k == "anyOf") return list(v, out.anyOf, "items.anyOf", decodeChoice);
    if (k == "oneOf") return list(v, out.oneOf, "items.oneOf", decodeChoice);
    if (k == "enum") return texts(v, out.enumValues, "items.enum");
    return {};
  });
}

Status decodeProperty(std::string_view raw, ElicitationProperty& out) {
  return eachMember(raw, "ElicitationProperty",
                    [&](const std::string& k, std::string_view v) -> Status {
                      if (k == "type") return text(v, out.type, "ElicitationProperty.type");
                      if (k == "title") return text(v, out.title, "ElicitationProperty.title");
                      if (k == "description")
                        return text(v, out.description, "ElicitationProperty.description");
                      if (k == "oneOf")
                        return list(v, out.oneOf, "ElicitationProperty.oneOf", decodeChoice);
                      if (k == "anyOf")
                        return list(v, out.anyOf, "ElicitationProperty.anyOf", decodeChoice);
                      if (k == "enum") return texts(v, out.enumValues, "ElicitationProperty.enum");
                      // `emplace` sets the optional before its members are read, so `"items":{}`
                      // gives a present but empty value, while a missing or null `items` leaves it
                      // unset.
                      if (k == "items") return decodeItems(v, out.items.emplace());
                      return {};
                    });
}

Status decodeSchema(std::string_view raw, ElicitationSchema& out) {
  return eachMember(raw, "requestedSchema",
                    [&](const std::string& k, std::string_view v) -> Status {
                      if (k == "type") return text(v, out.type, "requestedSchema.type");
                      if (k == "required")
                        return texts(v, out.required, "requestedSchema.required");
                      if (k == "properties") {
                        // Filled apart from `out` and moved in at the end, so the properties are
                        // replaced as a whole. A vector of pairs keeps the agent's order, which a
                        // map sorted by name would lose.
                        std::vector<std::pair<std::string, ElicitationProperty>> props;
                        TRY(eachMember(v, "requestedSchema.properties",
                                       [&](const std::string& name, std::string_view pv) -> Status {
                                         // A new property for each member, so nothing carries over
                                         // from the one before. A property whose value is null
                                         // gets no entry, because `eachMember` skips it.
                                         ElicitationProperty p;
                                         TRY(decodeProperty(pv, p));
                                         // A repeated name: the last one counts, in the first one's
                                         // place.
                                         for (auto& [n, old] : props) {
                                           if (n == name) {
                                             // Replaces the earlier property entirely, without
                                             // merging fields. Names arriving as a, b, a end up as
                                             // a, b, where a holds the third definition.
                                             old = std::move(p);
                                             return {};
                                           }
                                         }
                                         props.emplace_back(name, std::move(p));
                                         return {};
                                       }));
                        out.properties = std::move(props);
                      }
                      return {};
                    });
}

// Refuses null and missing text as well, which `eachMember` alone would accept as an empty record.
Status requireObject(std::string_view raw, std::string_view what) {
  if (KindOf(raw) != RawKind::kObject) return typeErr(raw, what, "object");
  return {};
}

}  // namespace

// ---- Encoders ----

std::string Encode(const ContentBlock& b) { return marshal(contentObject(b)); }

std::string Encode(const InitializeParams& p) {
  // `clientCapabilities` is written in either case: as {} without the form capability, as
  // {"elicitation":{"form":{}}} with it.
  auto caps = jsx::NewObject();
  if (p.elicitationForm) caps->Set("elicitation", jsx::Obj({{"form", jsx::NewObject()}}));
  return marshal(jsx::Obj(
      {{"protocolVersion", kProtocolVersion},
       {"clientInfo", jsx::Obj({{"name", p.clientInfo.name}, {"version", p.clientInfo.version}})},
       {"clientCapabilities", caps}}));
}

std::string Encode(const NewSessionParams& p) {
  auto o = jsx::NewObject();
  // `meta` may be a null pointer, so it is tested before `empty()` is called on it.
  if (p.meta && !p.meta->empty()) o->Set("_meta", p.meta);
  o->Set("cwd", p.cwd);
  // The list of servers is written empty; `NewSessionParams` has no field for it.
  o->Set("mcpServers", jsx::List{});
  return marshal(o);
}

std::string Encode(const SessionRefParams& p) {
  return marshal(
      jsx::Obj({{"sessionId", p.sessionId}, {"cwd", p.cwd}, {"mcpServers", jsx::List{}}}));
}

std::string Encode(const SetConfigOptionParams& p) {
  return marshal(
      jsx::Obj({{"sessionId", p.sessionId}, {"configId", p.configId}, {"value", p.value}}));
}

std::string Encode(const SetModelParams& p) {
  return marshal(jsx::Obj({{"sessionId", p.sessionId}, {"modelId", p.modelId}}));
}

std::string Encode(const PromptParams& p) {
  jsx::List blocks;
  blocks.reserve(p.prompt.size());
  // Blocks keep the order of the prompt. A prompt without blocks is written as an empty list, not
  // left out.
  for (const ContentBlock& b : p.prompt) blocks.emplace_back(contentObject(b));
  return marshal(jsx::Obj({{"sessionId", p.sessionId}, {"prompt", std::move(blocks)}}));
}

// The word "outcome" names both the wrapper and the member inside it: a cancelled request gives
// {"outcome":{"outcome":"cancelled"}}.
std::string Encode(const PermissionOutcome& o) {
  auto inner = jsx::Obj({{"outcome", o.outcome}});
  if (!o.optionId.empty()) inner->Set("optionId", o.optionId);
  return marshal(jsx::Obj({{"outcome", inner}}));
}

std::string Encode(const ElicitationResponse& r) {
  auto o = jsx::Obj({{"action", r.action}});
  // As with `_meta`, the pointer is tested before the object behind it.
  if (r.content && !r.content->empty()) o->Set("content", r.content);
  return marshal(o);
}

std::string EncodeSessionID(std::string_view sessionId) {
  return marshal(jsx::Obj({{"sessionId", sessionId}}));
}

// ---- Tolerant readers ----

std::string FlexibleString(std::string_view raw) {
  // Bools and numbers are returned as their own text, so whitespace around them has to go first.
  // The literal `1.50` stays "1.50" and is not reformatted.
  raw = TrimJSON(raw);
  switch (KindOf(raw)) {
    case RawKind::kString:
      // A string that cannot be unquoted reads as empty, which keeps this reader free of failures.
      return jsonrpc::Unquote(raw).value_or("");
    case RawKind::kBool:
    case RawKind::kNumber:
      return std::string(raw);
    case RawKind::kAbsent:
    case RawKind::kNull:
    case RawKind::kList:
    case RawKind::kObject:
      return "";
  }
  return "";
}

int64_t FlexibleInt(std::string_view raw) {
  raw = TrimJSON(raw);
  // Having the kind of a number is not enough: the text must also be valid JSON, or the result is
  // 0.
  if (KindOf(raw) != RawKind::kNumber || !jsonrpc::Valid(raw)) return 0;
  // The exact path comes first because a double holds whole numbers exactly only up to 2^53;
  // 9007199254740993 would otherwise come back as 9007199254740992.
  if (auto v = jsonrpc::ParseInt(raw)) return *v;
  // Beyond 64 bits, or with a fraction or an exponent: rounded, halves away
  // from zero, and held at the ends of the range.
  double d = std::strtod(std::string(raw).c_str(), nullptr);
  // 2.5 becomes 3, -2.5 becomes -3 and 1e3 becomes 1000.
  double r = std::round(d);
  // The bounds are checked before the cast because converting a double outside the range of
  // int64_t is undefined behaviour. A value equal to the lower bound, -2^63, also returns here,
  // and the minimum is exactly that number.
  if (!(r > -9.2233720368547758e18)) return std::numeric_limits<int64_t>::min();
  // The bound is 2^63, one more than the largest int64_t, since that maximum has no exact double.
  // Equality must therefore be caught too; 1e30, or a literal so large that `strtod` gives
  // infinity, returns the maximum.
  if (!(r < 9.2233720368547758e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(r);
}

// Returns either a readable sentence or the raw JSON, and an empty string for "no error". Both
// `ErrorText` methods try this first and move on to their other sources when it is empty.
std::string ExtractRawErrorText(std::string_view raw) {
  raw = TrimJSON(raw);
  if (IsNullish(raw) || raw == "\"\"") return "";
  switch (KindOf(raw)) {
    case RawKind::kString:
      return std::string(jsx::Trim(jsonrpc::Unquote(raw).value_or("")));
    case RawKind::kObject: {
      auto members = jsonrpc::ObjectMembers(raw);
      // An object that cannot be split into members is still reported, as its raw text.
      if (!members) return std::string(raw);
      if (members->empty()) return "";
      // Any of these keys makes the whole object the result, ahead of its message, so the details
      // stay available to the caller: {"code":429,"message":"slow down"} comes back complete, not
      // as "slow down".
      for (std::string_view key :
           {"code", "reason", "status", "quotaResetTimeStamp", "quotaResetDelay"}) {
        if (jsonrpc::Member(*members, key)) return std::string(raw);
      }
      // Tried in this order, passing over values that are not strings or are blank: {"message":"
      // ","error":"boom"} gives "boom".
      for (std::string_view key : {"message", "error", "detail"}) {
        auto v = jsonrpc::Member(*members, key);
        if (!v || KindOf(*v) != RawKind::kString) continue;
        std::string s(jsx::Trim(jsonrpc::Unquote(*v).value_or("")));
        if (!s.empty()) return s;
      }
      // No usable text was found, so the object itself is the message; {"message":{"a":1}} ends
      // here.
      return std::string(raw);
    }
    default:
      // A number, a bool or a list is reported as written.
      return std::string(raw);
  }
}

std::string PromptResult::ErrorText() const {
  if (std::string e = ExtractRawErrorText(error); !e.empty()) return e;
  // `message` counts as a failure only when the turn stopped for a reason other than "end_turn".
  // With "end_turn" or no stop reason it is ignored, and with another reason but a blank message
  // the result is still empty.
  if (!stopReason.empty() && stopReason != "end_turn") return std::string(jsx::Trim(message));
  return "";
}

// Looks in three places: a content block's text, content that is a bare string, then the `text`
// member. An empty result moves on to the next, but one made of whitespace is kept, since blanks
// and newlines matter when chunks are joined.
std::string SessionUpdate::ChunkText() const {
  if (!IsNullish(content)) {
    ContentBlock block;
    // The strict decoder fails on a string or a list, which is what leads to the next test. A
    // block without text, such as an image, also falls through.
    if (Decode(content, block) && !block.text.empty()) return block.text;
    if (KindOf(content) == RawKind::kString) {
      if (auto s = jsonrpc::Unquote(content); s && !s->empty()) return *s;
    }
  }
  return text;
}

std::string SessionUpdate::ErrorText() const {
  // The order of the list is the order of preference. `ChunkText` already falls back to `text`, so
  // the last entry matters when the content is only whitespace: content "  " with text "x" gives
  // "x".
  for (std::string t : {ExtractRawErrorText(error), std::string(jsx::Trim(message)),
                        std::string(jsx::Trim(ChunkText())), std::string(jsx::Trim(text))}) {
    if (!t.empty()) return t;
  }
  return "";
}

// ---- Decoders ----

Status Decode(std::string_view raw, ContentBlock& out) {
  // Without this, null would decode as an empty block.
  TRY(requireObject(raw, "ContentBlock"));
  return eachMember(raw, "ContentBlock", [&](const std::string& k, std::string_view v) -> Status {
    if (k == "type") return text(v, out.type, "ContentBlock.type");
    if (k == "text") return text(v, out.text, "ContentBlock.text");
    if (k == "data") return text(v, out.data, "ContentBlock.data");
    if (k == "mimeType") return text(v, out.mimeType, "ContentBlock.mimeType");
    return {};
  });
}

// A null result decodes successfully with `protocolVersion` 0. The version is only read here, not
// compared with `kProtocolVersion`, so that check belongs to the caller.
Status Decode(std::string_view raw, InitializeResult& out) {
  return eachMember(raw, "InitializeResult",
                    [&](const std::string& k, std::string_view v) -> Status {
                      if (k == "protocolVersion")
                        return integer(v, out.protocolVersion, "InitializeResult.protocolVersion");
                      if (k == "agentInfo") return decodeAgentInfo(v, out.agentInfo);
                      if (k == "agentCapabilities") return decodeCaps(v, out.agentCapabilities);
                      return {};
                    });
}

Status Decode(std::string_view raw, SessionStateResult& out) {
  return eachMember(raw, "SessionStateResult",
                    [&](const std::string& k, std::string_view v) -> Status {
                      if (k == "sessionId")
                        return text(v, out.sessionId, "SessionStateResult.sessionId");
                      // As with `items`, an empty object still sets the optional, so a caller can
                      // tell an agent that sent `models` from one that did not.
                      if (k == "models") return decodeModels(v, out.models.emplace());
                      if (k == "modes") return decodeModes(v, out.modes.emplace());
                      // Here a malformed list fails the whole result, unlike in `SessionUpdate`.
                      if (k == "configOptions") return decodeConfigOptions(v, out.configOptions);
                      return {};
                    });
}

Status Decode(std::string_view raw, SetConfigOptionResult& out) {
  return eachMember(raw, "SetConfigOptionResult",
                    [&](const std::string& k, std::string_view v) -> Status {
                      if (k == "configOptions") return decodeConfigOptions(v, out.configOptions);
                      return {};
                    });
}

Status Decode(std::string_view raw, PromptResult& out) {
  return eachMember(raw, "PromptResult", [&](const std::string& k, std::string_view v) -> Status {
    if (k == "stopReason") return text(v, out.stopReason, "PromptResult.stopReason");
    if (k == "usage") return decodeUsage(v, out.usage.emplace());
    // Kept raw because its shape is open: a string, an object or something else. `ErrorText`
    // interprets it later.
    if (k == "error") keepRaw(v, out.error);
    if (k == "message") return text(v, out.message, "PromptResult.message");
    return {};
  });
}

// Tolerant of member types but not of the choice itself, which must be an object. {"value":true}
// gives the value "true".
Status Decode(std::string_view raw, ConfigOptionChoice& out) {
  TRY(requireObject(raw, "ConfigOptionChoice"));
  return eachMember(raw, "ConfigOptionChoice",
                    [&](const std::string& k, std::string_view v) -> Status {
                      if (k == "value") out.value = FlexibleString(v);
                      if (k == "name") out.name = FlexibleString(v);
                      if (k == "description") out.description = FlexibleString(v);
                      if (k == "_meta") keepRaw(v, out.meta);
                      return {};
                    });
}

Status Decode(std::string_view raw, ConfigOption& out) {
  TRY(requireObject(raw, "ConfigOption"));
  return eachMember(raw, "ConfigOption", [&](const std::string& k, std::string_view v) -> Status {
    if (k == "id") out.id = FlexibleString(v);
    if (k == "name") out.name = FlexibleString(v);
    if (k == "category") out.category = FlexibleString(v);
    if (k == "type") out.type = FlexibleString(v);
    // A bool or a number becomes its literal, the same way as a choice's `value`, so a current
    // value of 3 matches a choice sent as 3 or as "3".
    if (k == "currentValue") out.currentValue = FlexibleString(v);
    if (k == "options") {
      std::vector<ConfigOptionChoice> choices;
      // The status is held instead of passed on with `TRY`. `list` is all or nothing, so a single
      // bad element drops every choice: [{"value":"a"},5] leaves none.
      auto st = list(v, choices, "ConfigOption.options",
                     [](std::string_view r, ConfigOptionChoice& c) { return Decode(r, c); });
      // Choices of an unknown shape: the option stands without them.
      out.options = st ? std::move(choices) : std::vector<ConfigOptionChoice>{};
    }
    return {};
  });
}

Status Decode(std::string_view raw, SessionUpdate& out) {
  using Field = std::string SessionUpdate::*;
  // Maps keys to members read with `FlexibleString`; a new text member needs only a row here.
  static constexpr std::pair<std::string_view, Field> kTexts[] = {
      {"sessionUpdate", &SessionUpdate::sessionUpdate},
      {"currentModeId", &SessionUpdate::currentModeId},
      {"currentModelId", &SessionUpdate::currentModelId},
      {"title", &SessionUpdate::title},
      {"toolCallId", &SessionUpdate::toolCallId},
      {"status", &SessionUpdate::status},
      {"kind", &SessionUpdate::kind},
      {"text", &SessionUpdate::text},
      {"message", &SessionUpdate::message},
  };
  // These members are kept as JSON text. They share the pointer type of the table above, which
  // compiles only as long as `RawJSON` is the same type as std::string.
  static constexpr std::pair<std::string_view, Field> kRaws[] = {
      {"rawInput", &SessionUpdate::rawInput},
      {"rawOutput", &SessionUpdate::rawOutput},
      {"content", &SessionUpdate::content},
      {"error", &SessionUpdate::error},
  };
  TRY(requireObject(raw, "SessionUpdate"));
  return eachMember(raw, "SessionUpdate", [&](const std::string& k, std::string_view v) -> Status {
    for (const auto& [key, field] : kTexts) {
      if (k == key) out.*field = FlexibleString(v);
    }
    for (const auto& [key, field] : kRaws) {
      if (k == key) keepRaw(v, out.*field);
    }
    // Fractions are rounded and anything but a number gives 0, so an odd count does not cost the
    // whole update.
    if (k == "used") out.used = FlexibleInt(v);
    if (k == "size") out.size = FlexibleInt(v);
    // A list of an unknown shape is left empty; the rest of the update stands.
    if (k == "availableCommands" &&
        !list(v, out.availableCommands, "availableCommands", decodeCommand)) {
      // `list` leaves its target alone on failure, so entries from an earlier member or a reused
      // record would otherwise remain.
      out.availableCommands.clear();
    }
    if (k == "configOptions" && !decodeConfigOptions(v, out.configOptions))
      out.configOptions.clear();
    return {};
  });
}

Status Decode(std::string_view raw, SessionUpdateParams& out) {
  return eachMember(raw, "SessionUpdateParams",
                    [&](const std::string& k, std::string_view v) -> Status {
                      if (k == "sessionId")
                        return text(v, out.sessionId, "SessionUpdateParams.sessionId");
                      // Fails only if the update is not an object or cannot be split into members,
                      // since its fields are read tolerantly. A null `update` is skipped and
                      // leaves the default one.
                      if (k == "update") return Decode(v, out.update);
                      return {};
                    });
}

Status Decode(std::string_view raw, PermissionRequestParams& out) {
  return eachMember(
      raw, "PermissionRequestParams", [&](const std::string& k, std::string_view v) -> Status {
        if (k == "sessionId") return text(v, out.sessionId, "PermissionRequestParams.sessionId");
        if (k == "toolCall") {
          PermissionToolCall& t = out.toolCall;
          // The tool call is read strictly here, unlike the fields of the same names in
          // `SessionUpdate`: a number as `title` fails the whole request.
          return eachMember(v, "toolCall",
                            [&](const std::string& tk, std::string_view tv) -> Status {
                              if (tk == "toolCallId")
                                return text(tv, t.toolCallId, "toolCall.toolCallId");
                              if (tk == "title") return text(tv, t.title, "toolCall.title");
                              if (tk == "kind") return text(tv, t.kind, "toolCall.kind");
                              if (tk == "status") return text(tv, t.status, "toolCall.status");
                              if (tk == "rawInput") keepRaw(tv, t.rawInput);
                              return {};
                            });
        }
        if (k == "options") {
          // Options keep the agent's order, and a null one stays in the list with empty fields.
          return list(v, out.options, "PermissionRequestParams.options",
                      [](std::string_view r, PermissionOption& o) -> Status {
                        return eachMember(
                            r, "PermissionOption",
                            [&](const std::string& ok, std::string_view ov) -> Status {
                              if (ok == "optionId")
                                return text(ov, o.optionId, "PermissionOption.optionId");
                              if (ok == "name") return text(ov, o.name, "PermissionOption.name");
                              if (ok == "kind") return text(ov, o.kind, "PermissionOption.kind");
                              return {};
                            });
                      });
        }
        return {};
      });
}

Status Decode(std::string_view raw, ElicitationRequestParams& out) {
  return eachMember(raw, "ElicitationRequestParams",
                    [&](const std::string& k, std::string_view v) -> Status {
                      if (k == "sessionId")
                        return text(v, out.sessionId, "ElicitationRequestParams.sessionId");
                      if (k == "toolCallId")
                        return text(v, out.toolCallId, "ElicitationRequestParams.toolCallId");
                      if (k == "mode") return text(v, out.mode, "ElicitationRequestParams.mode");
                      if (k == "message")
                        return text(v, out.message, "ElicitationRequestParams.message");
                      // Decoded whatever `mode` says. A wrong type deep inside fails the whole
                      // request, and the message names the nearest field, such as
                      // `ElicitationChoice.const`, not the path from the root.
                      if (k == "requestedSchema") return decodeSchema(v, out.requestedSchema);
                      return {};
                    });
}

}  // namespace vesk::acp
