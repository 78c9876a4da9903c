// libcurl through the loader: not loaded before the first call, then a real
// fetch (a file URL) with options of every argument kind.
#include <curl/curl.h>
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(CurlLoad, LoadsOnFirstUseAndPassesEveryArgumentKind) {
  EXPECT_EQ(::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD), nullptr) << "loaded before any call";
  vesk::testkit::TempDir tmp;
  std::string path = tmp.Write("body.txt", "0123456789");

  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_NE(::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD), nullptr);
  std::string body;
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, ("file://" + path).c_str()), CURLE_OK);  // a pointer
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);           // a function
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &body), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), CURLE_OK);                    // a number
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, curl_off_t{4}), CURLE_OK);  // a 64-bit offset
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  EXPECT_EQ(body, "456789");
  curl_off_t got = 0;
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &got), CURLE_OK);
  EXPECT_EQ(got, 6);

  // An offset past 32 bits arrives whole: the file is far shorter.
  body.clear();
  curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, curl_off_t{(1LL << 32) + 4});
  EXPECT_EQ(curl_easy_perform(h), CURLE_BAD_DOWNLOAD_RESUME);
  EXPECT_EQ(body, "");
  curl_easy_reset(h);
  EXPECT_STRNE(curl_easy_strerror(CURLE_BAD_DOWNLOAD_RESUME), "");
  curl_easy_cleanup(h);

  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "https://example.invalid:8443/a?b", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "example.invalid");
  curl_free(host);
  curl_url_cleanup(u);

  CURLSH* sh = curl_share_init();
  ASSERT_NE(sh, nullptr);
  EXPECT_EQ(curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  EXPECT_EQ(curl_share_cleanup(sh), CURLSHE_OK);
  curl_slist* list = curl_slist_append(nullptr, "X-A: 1");
  EXPECT_STREQ(list->data, "X-A: 1");
  curl_slist_free_all(list);
}

}  // namespace
