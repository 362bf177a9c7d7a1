#include <lumaris/utils/random.h>

#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using Draw = std::array<unsigned char, 16>;

Draw draw() {
  Draw d{};
  EXPECT_EQ(utils::SecureRandom(d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  return d;
}

TEST(SecureRandom, FillsWhatIsAskedAndNeverRepeats) {
  std::set<Draw> seen;
  for (int i = 0; i < 10000; ++i)
    EXPECT_TRUE(seen.insert(draw()).second) << "draw " << i << " repeated";

  EXPECT_EQ(utils::SecureRandom(nullptr, 0, 0), 0);
  // A large read is served whole; a zeroed buffer that stays zero would mean nothing was written.
  std::vector<unsigned char> big(1 << 16, 0);
  ASSERT_EQ(utils::SecureRandom(big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
  std::size_t zeros = 0;
  for (unsigned char b : big) zeros += b == 0 ? 1 : 0;
  EXPECT_LT(zeros, big.size() / 128);  // about 1 in 256 expected
}

TEST(SecureRandom, UnknownFlagsFailWithEinvalAndWriteNothing) {
  Draw d{};
  errno = 0;
  EXPECT_EQ(utils::SecureRandom(d.data(), d.size(), 0x4000), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(d, Draw{});
  // The flags getrandom(2) knows are taken.
  EXPECT_EQ(utils::SecureRandom(d.data(), d.size(), GRND_NONBLOCK), static_cast<ssize_t>(d.size()));
}

TEST(SecureRandom, ThreadsDrawIndependently) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 2000;
  std::mutex mu;
  std::set<Draw> seen;
  std::size_t repeats = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<Draw> mine;
      for (int i = 0; i < kDraws; ++i) mine.push_back(draw());
      std::lock_guard lock(mu);
      for (const Draw& d : mine) repeats += seen.insert(d).second ? 0 : 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(repeats, 0u);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kDraws));
}

// A forked child must not go on with its parent's generator state and hand out its bytes again.
TEST(SecureRandom, AForkedChildDrawsOtherBytesThanItsParent) {
  draw();  // the parent's state exists before the fork
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Draw d{};
    bool ok = utils::SecureRandom(d.data(), d.size(), 0) == static_cast<ssize_t>(d.size()) &&
              write(pipeFds[1], d.data(), d.size()) == static_cast<ssize_t>(d.size());
    _exit(ok ? 0 : 1);
  }
  close(pipeFds[1]);
  const Draw mine = draw();
  Draw theirs{};
  EXPECT_EQ(read(pipeFds[0], theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(mine, theirs);
}

// x86-64 kernels from 6.11 on offer getrandom in the vDSO; there it must be found and used.
TEST(SecureRandom, TheVdsoServesWhereTheKernelOffersIt) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  int major = 0;
  int minor = 0;
  ASSERT_EQ(std::sscanf(u.release, "%d.%d", &major, &minor), 2);
  const bool offered =
      std::string_view(u.machine) == "x86_64" && (major > 6 || (major == 6 && minor >= 11));
  if (offered) {
    EXPECT_TRUE(utils::SecureRandomInVdso()) << u.release;
  }
  // Either way the source works.
  draw();
}

}  // namespace
