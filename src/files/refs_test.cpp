// File references in conversation items, as one table of items and shell
// commands with the references they give.
#include "files/refs.h"

#include <gtest/gtest.h>

namespace vesk::files {
namespace {

// The decode result is dereferenced unchecked, so the JSON given must be valid.
transcript::Item Tool(std::string name, std::string json) {
  transcript::Item it;
  it.Kind = "tool";
  it.Name = std::move(name);
  it.Input = *jsx::Decode(json);
  return it;
}
// Leaves the tool name and input unset, since text items are read through their text alone.
transcript::Item Text(std::string text) {
  transcript::Item it;
  it.Kind = "text";
  it.Text = std::move(text);
  return it;
}

TEST(FileRefs, ShellCommands) {
  // An empty `want` means the command must give nothing: the target is a device, the redirect
  // follows a digit or "&", or the name has a space. In the unclosed quote row, "\"x" becomes a
  // bare word without a dot and b.txt is still found.
  struct {
    std::string command;
    std::vector<FileRef> want;
  } cases[] = {
      {"cat a.txt > out/log.txt", {{"out/log.txt", true}}},
      {"cmd >> build.log", {{"build.log", true}}},
      {"echo x > ./a.txt", {{"a.txt", true}}},
      {"echo x > /dev/null", {}},
      {"cmd 2> err.log", {}},
      {"cmd &> all.log", {}},
      {"cmd >&2", {}},
      {"cd src && echo x > a.txt", {{"src/a.txt", true}}},
      {"cd src\necho x > /tmp/a.txt", {{"/tmp/a.txt", true}}},
      {"cd a; cd b; echo x > c.txt", {{"b/c.txt", true}}},
      {"ls | tee -a notes.txt", {{"notes.txt", true}}},
      {"echo x > \"with space.txt\"", {}},
      {"open -a Preview report.pdf", {{"report.pdf", false}}},
      {"open --args x.txt", {}},
      {"open -u x.html y.txt", {{"y.txt", false}}},
      {"open \"x b.txt", {{"b.txt", false}}},
      {"open \"my notes.txt\"", {}},
      {"echo 'a;b' > x.txt", {{"x.txt", true}}},
      {"echo x>y.txt", {{"y.txt", true}}},
      {"", {}},
  };
  // Vectors are compared whole, so order and the edited flag count as well as the paths; the
  // command is printed to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(extractBashFileRefs(c.command), c.want) << c.command;
  // The single "&" stays within the last part, and the blanks around the operators are kept for
  // later steps to trim.
  EXPECT_EQ(splitShellParts("a && b || c | d; e & f"),
            (std::vector<std::string>{"a ", " b ", " c ", " d", " e & f"}));
  EXPECT_EQ(splitShellParts("a;;"), (std::vector<std::string>{"a", ""}));
}

TEST(FileRefs, ItemsNewestFirstEachPathOnce) {
  // Items are listed oldest first, as in a transcript, so `want` runs the other way. The overlong
  // row has a slash and 400 letters, 401 bytes, one over the limit. In the links row the middle
  // link fails its second decoding and leaves no entry.
  struct {
    std::string name;
    std::vector<transcript::Item> items;
    std::vector<FileRef> want;
  } cases[] = {
      {"edit tools", {Tool("Write", R"({"file_path":"/w/a.py"})"), Tool("NotebookEdit", R"({"notebook_path":"/w/n.ipynb"})")},
       {{"/w/n.ipynb", true}, {"/w/a.py", true}}},
      {"read then edit", {Tool("Read", R"({"file_path":"/w/a.py"})"), Tool("Edit", R"({"file_path":"/w/a.py"})")},
       {{"/w/a.py", true}}},
      {"read only", {Tool("Read", R"({"file_path":"/w/r.md"})")}, {{"/w/r.md", false}}},
      {"other tools", {Tool("Grep", R"({"file_path":"/w/g.txt"})")}, {}},
      {"bash", {Tool("Bash", R"({"command":"cd src && echo > out.txt"})")}, {{"src/out.txt", true}}},
      {"code spans", {Text("see `src/notes.txt`, `notes.txt` and `https://a.b/c.txt`")}, {{"src/notes.txt", false}}},
      {"a short span first", {Text("x `ab` then `src/x.txt`")}, {}},
      {"file links", {Text("[a](file:///C:/My%20Docs/a.txt) [b](FILE:///tmp/b%25zz.txt) [c](file:///tmp/c%2541.txt)")},
       {{"C:/My Docs/a.txt", false}, {"/tmp/cA.txt", false}}},
      {"a path too long", {Tool("Read", "{\"file_path\":\"/" + std::string(400, 'a') + "\"}")}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractItemFileRefs(c.items), c.want) << c.name;

  // With 39 collected, the next item is taken whole and no older one.
  std::vector<transcript::Item> many;
  // Placed first and therefore oldest: the walk must stop before reaching it.
  many.push_back(Tool("Read", R"({"file_path":"/old.txt"})"));
  many.push_back(Text("`a/1.txt` `a/2.txt` `a/3.txt` `a/4.txt` `a/5.txt`"));
  // These 39 are the newest and are read first, leaving the count one short of the limit when the
  // text item comes up.
  for (int i = 0; i < 39; ++i) many.push_back(Tool("Read", "{\"file_path\":\"/f" + std::to_string(i) + ".txt\"}"));
  auto refs = extractItemFileRefs(many);
  // 39 from the reads and all five from the text. That a/5.txt is last shows both that the item
  // was not cut short and that /old.txt was left out.
  EXPECT_EQ(refs.size(), 44u);
  EXPECT_EQ(refs.back().path, "a/5.txt");
}

}  // namespace
}  // namespace vesk::files
