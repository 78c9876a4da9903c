// The records' JSON: keys, order and which members are left out when empty,
// and reading them back.
#include <gtest/gtest.h>

#include "computerapi/actions.h"
#include "computerapi/fast_model.h"
#include "computerapi/status.h"

namespace vesk::computerapi {
namespace {

// EXPECT is used because ASSERT cannot appear in a function that returns a value. If encoding
// fails, the empty string returned also fails the caller's comparison, so the case is still
// reported under its name.
template <class T>
std::string Encoded(const T& r) {
  auto s = jsx::Marshal(jsx::Value(ToJSON(r)));
  EXPECT_TRUE(s) << s.error().message;
  return s ? *s : "";
}

// The expected texts are compared as whole strings, so renaming a key, reordering a table or
// changing when a member is left out fails here.
TEST(RecordsTest, GoldenJSON) {
  BatchResult batch{.Total = 2, .Completed = 2, .Succeeded = 2, .ElapsedMs = 31};
  batch.Steps.push_back({.Step = 1, .Action = "click", .OK = true, .ElapsedMs = 20,
                         .Result = jsx::Value(jsx::Obj({{"x", 1}}))});
  // This step has no Result, so its object must end at elapsedMs, without a "result" key of null.
  batch.Steps.push_back({.Step = 2, .Action = "key", .OK = true, .ElapsedMs = 11});

  // WaitMs and CaptureMs are not set here, yet the expected text contains both as 0: the timings
  // are written regardless of value, unlike the optional wait block.
  ActionPointResult point{.Action = "click", .Target = "@e3", .Label = "保存", .X = 420.5, .Y = 300,
                          .Delivery = "ax", .ElapsedMs = 12, .ResolveMs = 3, .ExecuteMs = 9};
  point.Wait = WaitResult{.ElapsedMs = 5, .Condition = "text:已保存"};

  // Only the system list is filled, so the same record shows a populated array and an empty one:
  // customBlocked must appear as [], not vanish. The lease has no title, action or waiting flag,
  // and those keys must be missing.
  Status unsupported{.UnsupportedReason = "Linux 暂不支持电脑控制，请使用远程浏览器",
                     .HostOS = "linux",
                     .PreventSleep = true};
  unsupported.SystemBlocked.push_back({.BundleID = "com.1password.1password", .Name = "1Password",
                                       .Category = "密码与密钥库", .System = true});
  unsupported.Lease = LeaseInfo{.Holder = "session:s1", .SessionID = "s1", .AcquiredAt = 1000, .ExpiresAt = 31000};

  // The members own their text because Encoded returns a temporary; a string_view would dangle
  // once the array is built.
  struct Case {
    std::string name, got, want;
  };
  // Two cases mark the limits of leaving members out. MS = 0 is set explicitly and still not
  // written, because a plain zero counts as empty. NaturalScroll = false is written, because an
  // optional is empty only when it holds no value, which keeps "false" apart from "not reported".
  const Case cases[] = {
      {"bare batch step", Encoded(BatchStep{.Action = "click"}), R"({"action":"click"})"},
      {"batch step with members", Encoded(BatchStep{.Action = "scroll", .Dir = "down", .Delta = 420, .MS = 0}),
       R"({"action":"scroll","dir":"down","delta":420})"},
      {"batch without failures", Encoded(batch),
       R"({"total":2,"completed":2,"succeeded":2,"failed":0,"elapsedMs":31,"steps":[)"
       R"({"step":1,"action":"click","ok":true,"elapsedMs":20,"result":{"x":1}},)"
       R"({"step":2,"action":"key","ok":true,"elapsedMs":11}]})"},
      {"empty batch", Encoded(BatchResult{}),
       R"({"total":0,"completed":0,"succeeded":0,"failed":0,"elapsedMs":0,"steps":[]})"},
      {"snap element of zeros", Encoded(SnapElement{}),
       R"({"ref":"","index":0,"role":"","enabled":false,"x":0,"y":0,"width":0,"height":0})"},
      {"action point result", Encoded(point),
       R"({"action":"click","target":"@e3","label":"保存","x":420.5,"y":300,"delivery":"ax",)"
       R"("elapsedMs":12,"resolveMs":3,"executeMs":9,"waitMs":0,"captureMs":0,)"
       R"("wait":{"elapsedMs":5,"condition":"text:已保存"}})"},
      {"unsupported status", Encoded(unsupported),
       R"({"supported":false,"unsupportedReason":"Linux 暂不支持电脑控制，请使用远程浏览器","hostOs":"linux",)"
       R"("helperRunning":false,"screenLocked":false,"preventSleep":true,"powerActive":false,)"
       R"("permissionsProbed":false,"permissions":{"accessibility":false,"screenRecording":false,"automation":false},)"
       R"("lease":{"holder":"session:s1","sessionId":"s1","acquiredAt":1000,"expiresAt":31000},)"
       R"("systemBlocked":[{"bundleId":"com.1password.1password","name":"1Password","category":"密码与密钥库","system":true}],)"
       R"("customBlocked":[],"streamActive":false})"},
      {"natural scroll reported false", Encoded(DoctorResult{.HostOS = "linux", .NaturalScroll = false}),
       R"({"hostOs":"linux","supported":false,"helperRunning":false,"screenLocked":false,)"
       R"("permissions":{"accessibility":false,"screenRecording":false,"automation":false},"naturalScroll":false,)"
       R"("systemBlockedCount":0,"customBlockedCount":0,"fastModel":{"enabled":false,"maxSteps":0,"timeoutSec":0,"ready":false}})"},
      {"shot bounds always written", Encoded(ShotResult{.Data = "iVBO", .Width = 2, .Height = 1, .Scale = 2}),
       R"({"data":"iVBO","width":2,"height":1,"logicalBounds":[0,0,0,0],"scale":2})"},
      {"cursor with a box", Encoded(CursorState{.X = 1, .Y = 2, .HighlightBox = Rect{1, 2, 3, 4}, .UpdatedAt = 9}),
       R"({"x":1,"y":2,"highlightBox":[1,2,3,4],"updatedAt":9})"},
      {"summary", Encoded(Summary{}), R"({"supported":false})"},
      {"fast model config", Encoded(FastModelConfig{.MaxSteps = 15}), R"({"enabled":false,"maxSteps":15})"},
      {"do result", Encoded(DoResult{.Status = "need_config", .Summary = "x"}),
       R"({"status":"need_config","summary":"x","elapsedMs":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Members left out on writing must come back as their defaults, otherwise the equality fails. The
// defaulted operator== compares each member, so a field that is missing from a JSON table shows up
// here as soon as a test gives it a value other than its default.
TEST(RecordsTest, ReadsBackWhatItWrites) {
  SnapResult snap{.SnapshotID = "snap-1", .AppName = "微信", .PID = 42, .WindowID = 7, .WindowTitle = "聊天",
                  .Bounds = {0, 25, 1280, 775}, .Truncated = true};
  snap.Elements.push_back({.Ref = "@e1", .Index = 1, .Role = "AXButton", .Title = "发送", .Enabled = true,
                           .HighRisk = true, .RiskReason = "对外发送消息或内容后无法撤回", .X = 10, .Y = 20,
                           .Width = 60, .Height = 24});
  auto back = FromJSON<SnapResult>(jsx::Value(ToJSON(snap)));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, snap);

  // Empty parts are covered too: the pending record keeps zero times, which are written, and the
  // blocked application has no category, which is not.
  Status st{.HostOS = "linux", .NaturalScroll = true};
  st.Pending = PendingConfirm{.ID = "cfm_0123456789abcdef", .Action = "click", .Reason = "r"};
  st.CustomBlocked.push_back({.BundleID = "com.example", .Name = "Example"});
  auto stBack = FromJSON<Status>(jsx::Value(ToJSON(st)));
  ASSERT_TRUE(stBack) << stBack.error().message;
  EXPECT_EQ(*stBack, st);
}

TEST(RecordsTest, ReadingRules) {
  // Unknown members are ignored, null leaves the zero value, a short list
  // fills the front of a fixed array.
  auto shot = ParseJSON<ShotResult>(R"({"data":"x","width":3,"logicalBounds":[1,2],"scale":null,"extra":[1]})");
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ(shot->Width, 3);
  // The extra parentheses are required: the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ(shot->LogicalBounds, (Rect{1, 2, 0, 0}));
  EXPECT_EQ(shot->Scale, 0);

  struct Bad {
    std::string_view json;
  };
  // A mismatched type makes the whole read fail; nothing is converted, so "3" does not become 3
  // and 1.5 is not cut to 1.
  const Bad bad[] = {
      {R"({"width":"3"})"},      // a string for an integer
      {R"({"width":1.5})"},      // a fraction for an integer
      {R"({"data":7})"},         // a number for a text
      {R"({"logicalBounds":{}})"},  // an object for a list
      {R"([1])"},                // not an object
  };
  for (const Bad& b : bad) EXPECT_FALSE(ParseJSON<ShotResult>(b.json)) << b.json;

  // The wrong value sits one level down, inside the lease. The error must name the inner member,
  // since a message about the lease alone would not tell which of its members is wrong.
  auto nested = ParseJSON<Status>(R"({"lease":{"holder":5}})");
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().message.find("holder"), std::string::npos) << nested.error().message;
}

}  // namespace
}  // namespace vesk::computerapi
