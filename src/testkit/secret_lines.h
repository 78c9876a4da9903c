// Realistic lines that carry credentials, as install output, error texts and
// configuration dumps show them: every masker of shown text must remove each
// line's secrets whatever else it keeps.
#pragma once

#include <string>
#include <vector>

namespace vesk::testkit {

struct SecretLine {
  std::string line;
  std::vector<std::string> secrets;  // no piece of these may remain
};

inline const std::vector<SecretLine>& SecretLines() {
  static const std::vector<SecretLine> lines = {
      {R"({"name":"bob","password":"hunter2-staple"})", {"hunter2-staple"}},
      {R"({"user": "bob", "token": "tok_9f8e7d6c5b4a3f2e"})", {"tok_9f8e7d6c5b4a3f2e"}},
      {R"(auth.json: {"access_token":"ya29.a0AfH6SMBx3kq"})", {"ya29.a0AfH6SMBx3kq"}},
      {"OPENAI_API_KEY=sk-proj-Ab12Cd34Ef56Gh78Ij90", {"sk-proj-Ab12Cd34Ef56Gh78Ij90", "Ab12Cd34"}},
      {"export ANTHROPIC_API_KEY=\"sk-ant-api03-Zy98Xw76Vu54\"", {"sk-ant-api03-Zy98Xw76Vu54", "Zy98Xw76Vu54"}},
      {"GITHUB_TOKEN=ghs_16C7e42F292c6912E7710c838347Ae178B4a", {"ghs_16C7e42F292c6912E7710c838347Ae178B4a", "16C7e42F"}},
      {"HOMEBREW_GITHUB_API_TOKEN=plainvalue123", {"plainvalue123"}},
      {"//registry.npmjs.org/:_authToken=npm_AbCdEf0123456789AbCdEf0123456789AbCd",
       {"npm_AbCdEf0123456789AbCdEf0123456789AbCd", "AbCdEf0123456789"}},
      {"npm error using token ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789 failed",
       {"ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789", "aBcDeFgHiJkLmNoP"}},
      {"remote: github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz0123 rejected",
       {"github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwxyz0123"}},
      {"export DB_PASSWORD=\"correct horse battery staple\"", {"correct", "horse", "battery", "staple"}},
      {"NPM_TOKEN='abc def ghi' npm publish", {"abc", "def", "ghi"}},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", {"eyJhbGciOiJIUzI1NiJ9", "c2ln"}},
      {"GET https://alice:s3cretpass@registry.example.com/pkg 401", {"s3cretpass"}},
  };
  return lines;
}

// The pieces of `line`'s secrets that `shown` still holds.
inline std::vector<std::string> SecretsLeft(const SecretLine& line, const std::string& shown) {
  std::vector<std::string> left;
  for (const std::string& s : line.secrets)
    if (shown.find(s) != std::string::npos) left.push_back(s);
  return left;
}

}  // namespace vesk::testkit
