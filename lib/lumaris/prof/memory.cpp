/*
 * Asks whichever allocator is running for statistics, for a sampled heap profile, or to give
 * memory back. Everything specific to jemalloc goes through the function pointer from mallctl(),
 * and a null pointer selects the other path: statistics fall back to the sanitizer's and then
 * libc's, reclaiming falls back to malloc_trim, and flushing the thread cache does nothing.
 * HeapProfile has the allocator write a dump to a temporary file, then reads it back and parses
 * it.
 */
#include <lumaris/prof/memory.h>

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include <lumaris/io/fd.h>
#include <lumaris/prof/heap-dump.h>
#include <lumaris/prof/temp-file.h>

namespace prof {
namespace {

// Looked up at run time, so that builds without jemalloc (the sanitizer builds) link and say so.
using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
// The look-up happens once, and a null result is remembered too.
Mallctl mallctl() {
  static const Mallctl f = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  return f;
}

// T must have the exact size the allocator uses for that name: a size mismatch gives nullopt, just
// like an unknown name or a missing mallctl.
template <typename T>
std::optional<T> read(const char* name) {
  Mallctl f = mallctl();
  if (f == nullptr) return std::nullopt;
  T value{};
  std::size_t size = sizeof value;
  if (f(name, &value, &size, nullptr, 0) != 0 || size != sizeof value) return std::nullopt;
  return value;
}

// All arenas at once (MALLCTL_ARENAS_ALL).
constexpr const char* kAllArenas = "4096";

// A lone "{" has size 1, so the comma appears only after an earlier field. Names go in unescaped
// and must be plain text.
void field(std::string& out, const char* name, std::optional<std::uint64_t> value) {
  if (!value) return;
  if (out.size() > 1) out += ',';
  out += '"';
  out += name;
  out += "\":";
  out += std::to_string(*value);
}

// Resident and virtual size of the process, from /proc/self/statm (in pages).
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> processSizes() {
  std::string statm;
  unsigned long long size = 0, resident = 0;
  if (io::ReadFile("/proc/self/statm", statm) != 0) return {};
  if (std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) != 2) return {};
  auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // The file gives total size first, but the pair returns resident first. With 4096-byte pages,
  // "5000 1200" becomes {4915200, 20480000}.
  return {resident * page, size * page};
}

// Calls mallctl() unchecked, so the caller must have found it non-null.
std::string jemallocStats() {
  // Statistics are a snapshot taken when the epoch advances.
  std::uint64_t epoch = 1;
  std::size_t size = sizeof epoch;
  // Has to run before the reads below, or they would report the previous snapshot. The write
  // itself causes the refresh, whatever the value.
  mallctl()("epoch", &epoch, &size, &epoch, sizeof epoch);
  std::string out = "{\"allocator\":\"jemalloc\"";
  auto sizeStat = [](const char* name) -> std::optional<std::uint64_t> {
    if (auto v = read<std::size_t>(name)) return *v;
    return std::nullopt;
  };
  field(out, "allocated", sizeStat("stats.allocated"));
  field(out, "active", sizeStat("stats.active"));
  field(out, "resident", sizeStat("stats.resident"));
  field(out, "mapped", sizeStat("stats.mapped"));
  field(out, "retained", sizeStat("stats.retained"));
  field(out, "metadata", sizeStat("stats.metadata"));
  auto total = [](const char* what) -> std::optional<std::uint64_t> {
    std::string small = std::string("stats.arenas.") + kAllArenas + ".small." + what;
    std::string large = std::string("stats.arenas.") + kAllArenas + ".large." + what;
    auto a = read<std::uint64_t>(small.c_str());
    auto b = read<std::uint64_t>(large.c_str());
    // With one half unknown the field is left out, since a partial sum would look like a real
    // total.
    if (!a || !b) return std::nullopt;
    return *a + *b;
  };
  field(out, "nmalloc", total("nmalloc"));
  field(out, "nfree", total("ndalloc"));
  out += '}';
  return out;
}

// The sanitizers' allocator, where it is the one in use.
std::string sanitizerStats() {
  using Get = std::size_t (*)();
  auto allocated =
      reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "__sanitizer_get_current_allocated_bytes"));
  auto heap = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "__sanitizer_get_heap_size"));
  // An empty string tells MemStatsJson to go on to the next allocator.
  if (allocated == nullptr || heap == nullptr) return "";
  std::string out = "{\"allocator\":\"sanitizer\"";
  field(out, "allocated", allocated());
  field(out, "mapped", heap());
  auto [resident, virtualSize] = processSizes();
  field(out, "resident", resident);
  field(out, "virtual", virtualSize);
  out += '}';
  return out;
}

std::string libcStats() {
  struct mallinfo2 info = mallinfo2();
  std::string out = "{\"allocator\":\"libc\"";
  // Blocks that malloc maps on their own (hblkhd) lie outside the arenas, so they are added both
  // to the bytes in use and to the bytes mapped.
  field(out, "allocated", info.uordblks + info.hblkhd);
  field(out, "mapped", info.arena + info.hblkhd);
  auto [resident, virtualSize] = processSizes();
  field(out, "resident", resident);
  field(out, "virtual", virtualSize);
  out += '}';
  return out;
}

}  // namespace

// config.prof says profiling was built in, opt.prof that it was switched on at start. Either one
// missing or false means no samples.
bool HeapProfilingAvailable() {
  return read<bool>("config.prof").value_or(false) && read<bool>("opt.prof").value_or(false);
}

error::Result<Profile> HeapProfile() {
  if (!HeapProfilingAvailable()) return error::Failure{"the allocator keeps no samples"};
  error::Result<TempFile> file = TempFile::Make();
  if (!file) return file.error();
  // path points into file's own string, so file must stay alive and unchanged through the dump.
  // The control takes the address of this pointer, not the characters.
  const char* path = file->path().c_str();
  if (mallctl()("prof.dump", nullptr, nullptr, &path, sizeof path) != 0)
    return error::Failure{"the allocator could not write its heap dump"};
  error::Result<std::string> text = file->contents();
  if (!text) return text.error();
  error::Result<Profile> p = ParseHeapDump(*text);
  // The parser sets no time, so the profile is stamped once the dump has been read.
  if (p)
    p->timeNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return p;
}

// The result of the purge is ignored. malloc_trim acts on libc's heap, so it is used only when
// jemalloc is absent.
void ReclaimMemory() {
  if (Mallctl f = mallctl()) {
    std::string name = std::string("arena.") + kAllArenas + ".purge";
    f(name.c_str(), nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

void ReleaseThreadCache() {
  if (Mallctl f = mallctl()) f("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

std::string MemStatsJson() {
  if (mallctl() != nullptr) return jemallocStats();
  if (std::string s = sanitizerStats(); !s.empty()) return s;
  return libcStats();
}

}  // namespace prof
