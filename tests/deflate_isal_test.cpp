// ISA-L's bands, wherever the deflater's state lies: read back by zlib, and
// the same bytes with the state in every bucket of ISA-L's stray hash.
#include "deflate.h"

#include <sched.h>
#include <sys/mman.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "io/file_reader.h"
#include "io/file_writer.h"
#include "png_writer.h"
#include "progress.h"

#include "support.h"

namespace {

// ISA-L 2.30's level-1 kernels, starting a stream without history, put its
// third byte's position in the hash bucket of the low 13 bits of the
// CRC-32C of bits 16 to 47 of the state's address: those bits pick the
// bucket, bits 0 to 15 do not.
constexpr std::uint32_t crc32c(std::uint32_t v) {
  std::uint32_t crc = 0;
  for (int bit = 0; bit < 32; ++bit) {
    crc ^= v >> bit & 1u;
    crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return crc;
}
static_assert(crc32c(0x7F000856) == 0x915DAA44);  // as the processor's crc32 instruction gives it
constexpr unsigned buckets = 8192;
constexpr std::uint32_t bucket_at(std::uintptr_t address) {
  return crc32c(static_cast<std::uint32_t>(address >> 16)) & (buckets - 1);
}
constexpr std::uintptr_t granule = std::uintptr_t{1} << 16;

// Mappings at addresses of the test's choosing, far from the program's own
// and above a sanitizer's shadow memory, each the state's bytes past an
// offset below 64 KiB (which keeps the bucket).
class places {
 public:
  static constexpr std::size_t most_offset = granule - 16;
  places() = default;
  ~places() { clear(); }
  places(const places&) = delete;
  places& operator=(const places&) = delete;

  // A state of `bytes` at `offset` (a multiple of 16) into a free 64 KiB
  // granule whose bucket is `bucket`; null if none is found.
  std::uint8_t* in_bucket(std::uint32_t bucket, std::size_t bytes, std::size_t offset) {
    const std::size_t size = offset + bytes;
    std::uintptr_t at = first_in(bucket);
    for (unsigned tries = 0; tries < 64; ++tries, at = next_in(bucket, at)) {
      void* want = reinterpret_cast<void*>(at);
      void* got = ::mmap(want, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (got == MAP_FAILED) continue;
      if (got != want) {  // a kernel that takes the flag as a hint only
        ::munmap(got, size);
        continue;
      }
      maps_.push_back({got, size});
      return static_cast<std::uint8_t*>(got) + offset;
    }
    return nullptr;
  }
  void clear() {
    for (const auto& [at, size] : maps_) ::munmap(at, size);
    maps_.clear();
  }

 private:
  static constexpr auto base = static_cast<std::uintptr_t>(std::uint64_t{0x3200} << 32);
  // The first granule from `base` on of each bucket.
  static std::uintptr_t first_in(std::uint32_t bucket) {
    static const std::vector<std::uintptr_t> first = [] {
      std::vector<std::uintptr_t> f(buckets, 0);
      unsigned found = 0;
      for (std::uintptr_t at = base; found < buckets; at += granule)
        if (f[bucket_at(at)] == 0) {
          f[bucket_at(at)] = at;
          ++found;
        }
      return f;
    }();
    return first[bucket];
  }
  static std::uintptr_t next_in(std::uint32_t bucket, std::uintptr_t after) {
    do after += granule;
    while (bucket_at(after) != bucket);
    return after;
  }
  std::vector<std::pair<void*, std::size_t>> maps_;
};

// Raw deflate data inflated by zlib.
test::bytes inflated(const std::uint8_t* deflated, std::size_t n, std::size_t most) {
  z_stream z{};
  EXPECT_EQ(::inflateInit2(&z, -15), Z_OK);
  test::bytes out(most + 1);
  z.next_in = const_cast<Bytef*>(deflated);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = ::inflate(&z, Z_SYNC_FLUSH);
  EXPECT_TRUE(status == Z_OK || status == Z_STREAM_END) << status;
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the deflate data";
  out.resize(z.total_out);
  ::inflateEnd(&z);
  return out;
}

// A few values at random: many repeats, and the kind of band whose deflate
// moved with the state's bucket.
test::bytes few_values(std::size_t n, unsigned values, unsigned seed) {
  std::mt19937 random(seed);
  test::bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(random() % values);
  return b;
}

}  // namespace

// Each band, not the last or the last, deflated with its state in every
// bucket of that hash and at alignments within the 64 KiB, is the same bytes
// as in a working memory of its own, and zlib reads it back.
TEST(deflate_isal, a_band_deflates_to_the_same_bytes_in_every_bucket_of_its_state) {
  struct band_case {
    test::bytes in;
    bool last;
  };
  std::vector<band_case> cases = {
      {{2}, false}, {{2, 7}, true}, {{2, 7, 7}, false}, {{2, 0, 0, 0, 0, 0, 0}, true}};
  for (unsigned i = 0; i < 6; ++i) cases.push_back({few_values(600 + 250 * i, 2 + i % 5, 11 + i), i % 3 == 2});
  stm2bmp::deflate::settle();
  const std::size_t room = 8192;
  std::vector<test::bytes> want;
  {
    const stm2bmp::deflate::working_memory own;
    for (const band_case& c : cases) {
      test::bytes out(room);
      std::size_t written = 0;
      ASSERT_TRUE(stm2bmp::deflate::band(own.get(), c.in.data(), c.in.size(), out.data(), room, c.last, written));
      out.resize(written);
      EXPECT_TRUE(inflated(out.data(), out.size(), c.in.size()) == c.in) << c.in.size() << " bytes";
      want.push_back(out);
    }
  }
  const std::size_t offsets[] = {0, 16, 4096 + 48, places::most_offset};
  places at;
  test::bytes out(room);
  for (std::uint32_t bucket = 0; bucket < buckets; ++bucket) {
    std::uint8_t* state = at.in_bucket(bucket, stm2bmp::deflate::state_size(), offsets[bucket % 4]);
    ASSERT_NE(state, nullptr) << "no free address for bucket " << bucket;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::size_t written = 0;
      ASSERT_TRUE(stm2bmp::deflate::band(state, cases[i].in.data(), cases[i].in.size(), out.data(), room, cases[i].last, written));
      ASSERT_TRUE(written == want[i].size() && std::memcmp(out.data(), want[i].data(), written) == 0)
          << "band " << i << " (" << cases[i].in.size() << " bytes) with its state in bucket 0x" << std::hex << bucket;
    }
    at.clear();
  }
}

namespace {

// The processors this thread may run on, `count` of them until the end of
// the scope (fewer if it has fewer): the PNG writer's threads follow them.
class on_processors {
 public:
  explicit on_processors(int count) {
    EXPECT_EQ(::sched_getaffinity(0, sizeof old_, &old_), 0);
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &fewer);
        ++taken;
      }
    EXPECT_EQ(::sched_setaffinity(0, sizeof fewer, &fewer), 0);
  }
  ~on_processors() { ::sched_setaffinity(0, sizeof old_, &old_); }
  on_processors(const on_processors&) = delete;
  on_processors& operator=(const on_processors&) = delete;

 private:
  cpu_set_t old_;
};

// The states the PNG writer's slots take, in the order it makes them.
struct laid_states {
  places at;
  std::vector<std::uint32_t> buckets;
  std::vector<std::size_t> offsets;
  std::size_t made = 0;
};
laid_states* laying = nullptr;

std::uint8_t* next_state(std::size_t bytes) {
  laid_states& l = *laying;
  const std::size_t k = l.made++;
  std::uint8_t* state = l.at.in_bucket(l.buckets[k % l.buckets.size()], bytes, l.offsets[k % l.offsets.size()]);
  EXPECT_NE(state, nullptr);
  return state;
}

}  // namespace

// A picture of several bands, written by write_png on one to four
// processors (so on one to three threads, the most it deflates on) with
// each slot's state laid in a bucket of its own, among them the
// buckets in which its bands came out otherwise when they started without
// history: the same file every time, and the same as with the states in
// buffers of their own.
TEST(deflate_isal, a_picture_is_the_same_file_wherever_the_states_lie_on_any_threads) {
  constexpr std::int16_t points = 1000, lines = 1200;  // five bands, the last a short one
  test::scratch_dir dir;
  test::write_file(dir / "temp.bin", few_values(std::size_t{points} * lines, 3, 5));
  const auto write = [&] {
    const stm2bmp::file_reader in(dir / "temp.bin", "no temp.bin");
    stm2bmp::file_writer out(dir / "out.png", "no out.png");
    stm2bmp::write_png(in, out, points, lines, stm2bmp::palette_name::grey, {{"Scan", "1"}}, stm2bmp::no_progress(),
                       stm2bmp::kernels::best);
    out.close();
    return test::read_file(dir / "out.png");
  };
  const test::bytes want = write();
  ASSERT_GT(want.size(), 1000u);

  struct laying_case {
    std::vector<std::uint32_t> buckets;
    std::vector<std::size_t> offsets;
  };
  // Bucket 0x0A44 held the states before bands started with history; the
  // next eight are where one of this picture's bands, so started, came out
  // otherwise (on one thread, found by laying its state in every bucket).
  const laying_case cases[] = {
      {{0x0A44}, {0}},
      {{0x12CF, 0x01DE, 0x18F5, 0x0828}, {0, 16, 4096 + 48, places::most_offset}},
      {{0x1E31, 0x055D, 0x117D, 0x1BF6}, {32, 8192 + 16}},
      {{0x0000, 0x1FFF, 0x1234}, {16}},
  };
  for (const laying_case& c : cases) {
    for (int threads = 1; threads <= 4; ++threads) {
      SCOPED_TRACE(testing::Message() << "buckets from 0x" << std::hex << c.buckets[0] << ", " << std::dec << threads
                                      << " threads");
      const on_processors cpus(threads);
      laid_states laid{{}, c.buckets, c.offsets};
      laying = &laid;
      stm2bmp::deflate::test_state_source = next_state;
      const test::bytes got = write();
      stm2bmp::deflate::test_state_source = nullptr;
      laying = nullptr;
      EXPECT_GE(laid.made, 1u);
      EXPECT_TRUE(got == want);
    }
  }
}
