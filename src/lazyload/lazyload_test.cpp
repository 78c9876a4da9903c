// The loader: nothing is opened before the first call; first calls from many
// threads at once reach the library with every argument intact (registers,
// the stack, a variadic call, a large result); a missing function or library
// ends the program naming it; and every name of the program's own list is
// found in the library it is listed under.
#include <dlfcn.h>

#include <barrier>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
struct ProbeOut {
  long ints[9];
  double reals[10];
};
ProbeOut probe_args(long, double, long, double, long, double, long, double, long, double, long, double, long,
                    double, long, double, double, double, long);
double probe_vsum(int n, ...);
long probe_twice(long x);
void probe_missing();
void absent_call();
}

namespace {

bool loaded(const char* lib) {
  void* h = ::dlopen(lib, RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

TEST(LazyLoad, FirstCallsFromManyThreadsPassEveryArgument) {
  ASSERT_FALSE(loaded(VESK_PROBE_LIB)) << "opened before any call";
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Half the threads begin with each function, so both first calls race.
      for (int round = 0; round < 2; ++round) {
        if ((t + round) % 2 == 0) {
          const long b = 100 * t;
          const ProbeOut o = probe_args(b + 0, t + 0.5, b + 1, t + 1.5, b + 2, t + 2.5, b + 3, t + 3.5, b + 4,
                                        t + 4.5, b + 5, t + 5.5, b + 6, t + 6.5, b + 7, t + 7.5, t + 8.5,
                                        t + 9.5, b + 8);
          for (int k = 0; k < 9; ++k) {
            if (o.ints[k] != b + k) faults[t] += "integer " + std::to_string(k) + "; ";
          }
          for (int k = 0; k < 10; ++k) {
            if (o.reals[k] != t + k + 0.5) faults[t] += "double " + std::to_string(k) + "; ";
          }
        } else {
          if (probe_vsum(3, 0.25 * t, 1.5, 2.0) != 0.25 * t + 3.5) faults[t] += "variadic sum; ";
          if (probe_twice(t) != 2 * t) faults[t] += "twice; ";
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
  EXPECT_TRUE(loaded(VESK_PROBE_LIB));
}

TEST(LazyLoadDeathTest, MissingFunctionOrLibraryEndsTheProgramNamingIt) {
  EXPECT_DEATH(probe_missing(), "liblazyload_probe\\.so probe_missing：");
  EXPECT_DEATH(absent_call(), "无法加载 liblazyload_absent\\.so\\.1：");
}

TEST(LazyLoad, EveryListedNameIsInItsLibrary) {
  std::ifstream in(VESK_SYMBOLS);
  ASSERT_TRUE(in) << VESK_SYMBOLS;
  void* lib = nullptr;
  std::string libName;
  int names = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      libName = line.substr(1, line.size() - 2);
      lib = ::dlopen(libName.c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(lib, nullptr) << libName << ": " << ::dlerror();
      continue;
    }
    ASSERT_NE(lib, nullptr) << line << " before any library";
    // dlsym on a handle also searches the library's own dependencies: a
    // libcrypto name listed under libssl would be found there, so the
    // library's own definition is checked.
    void* f = ::dlsym(lib, line.c_str());
    Dl_info info{};
    ASSERT_NE(f, nullptr) << line << " is not in " << libName;
    ASSERT_NE(::dladdr(f, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find(libName), std::string::npos)
        << line << " is defined in " << info.dli_fname << ", listed under " << libName;
    ++names;
  }
  EXPECT_GT(names, 100);
}

}  // namespace
