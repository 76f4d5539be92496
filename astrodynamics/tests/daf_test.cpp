/*
 * Checks how DafFile opens a DAF container, follows its summary chain and reads its arrays, and
 * pins the exact error text for damaged input. Each test builds its own images in memory and
 * passes them on as descriptors, so no state is shared. Opening establishes the byte order, which
 * the summary decoder must then be given, because the chain walk returns undecoded records.
 */
#include "vornalis/development_ephemeris/daf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "daf_builder.hpp"

namespace {

using daf_test::Image;
using daf_test::Segment;
using vornalis::DafFile;

// The first error of opening the image, walking its summary chain and
// decoding every summary, or "" when all of it succeeds.
std::string first_error(const Image& img) {
  // Only the earliest failure is returned, so an image with two defects shows which check comes
  // first.
  auto daf = DafFile::open(img.fd());
  if (!daf) return daf.error().message();
  auto chain = daf->read_summary_records();
  if (!chain) return chain.error().message();
  for (const auto& record : *chain) {
    auto summaries = vornalis::decode_daf_summaries(record, daf->little_endian());
    if (!summaries) return summaries.error().message();
  }
  return "";
}

// The unedited image is valid: one segment of three words at addresses 385 to 387, padded from
// 3096 to 4096 bytes. The offsets and file size in the expected messages rest on that size. The
// edit runs last so that it can override what the builder wrote.
Image with(std::function<void(Image&)> edit) {
  Image img = Image::spk({Segment{0.0, 1.0, 10, 0, 2, {1.0, 2.0, 3.0}}});
  edit(img);
  return img;
}

TEST(DafFile, RefusesDamagedFiles) {
  struct Row {
    const char* what;
    Image image;
    std::string message;
  };
  const Row rows[] = {
      {"1023 bytes", with([](Image& i) { i.bytes().resize(1023); }),
       "Invalid Format: File is smaller than one DAF record (1024 bytes)."},
      {"empty file", with([](Image& i) { i.bytes().clear(); }),
       "Invalid Format: File is smaller than one DAF record (1024 bytes)."},
      {"VAX format, checked before LOCIDW",
       with([](Image& i) {
         std::memcpy(&i.bytes()[88], "VAX-GFLT", 8);
         std::memcpy(&i.bytes()[0], "NAIF/DAF", 8);
       }),
       "Invalid Format: LOCFMT is not one of 'LTL-IEEE' or 'BIG-IEEE'."},
      {"LOCFMT not UTF-8", with([](Image& i) { i.bytes()[90] = 0xFF; }),
       "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 2"},
      {"LOCIDW", with([](Image& i) { std::memcpy(&i.bytes()[0], "NAIF/DAF", 8); }),
       "Invalid Format: LOCIDW does not start with 'DAF/'."},
      {"LOCIDW not UTF-8", with([](Image& i) { i.bytes()[6] = 0xC3; }),
       "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 6"},
      {"PRENUL ASCII", with([](Image& i) { i.bytes()[96 + 10] = 'x'; }), "Invalid Format: PRENUL is not all zeros."},
      {"PRENUL 0xFF", with([](Image& i) { i.bytes()[96 + 10] = 0xFF; }),
       "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 10"},
      {"PRENUL bad continuation",
       with([](Image& i) {
         // 0xE2 opens a three-byte sequence and 0x82 is a valid second byte, but the zero after
         // them is no continuation, hence 2 invalid bytes.
         i.bytes()[96 + 20] = 0xE2;
         i.bytes()[96 + 21] = 0x82;
       }),
       "UTF-8 Error: invalid utf-8 sequence of 2 bytes from index 20"},
      {"PRENUL ends inside a sequence",
       with([](Image& i) {
         // These are the last two of PRENUL's 603 bytes. The field must be checked by itself: read
         // together with the zero byte that follows it, the pair would be invalid rather than
         // incomplete.
         i.bytes()[96 + 601] = 0xE2;
         i.bytes()[96 + 602] = 0x82;
       }),
       "UTF-8 Error: incomplete utf-8 byte sequence from index 601"},
      {"PSTNUL ASCII", with([](Image& i) { i.bytes()[727 + 296] = '1'; }), "Invalid Format: PSTNUL is not all zeros."},
      {"FWARD beyond the file",
       with([](Image& i) {
         // Record n starts at byte (n - 1) * 1024, so record 5 would start exactly at the end of
         // this file. In the rows below, FWARD = -1 is taken as unsigned 4294967295, whose offset
         // needs 64 bits, and a NEXT of 7.9 is truncated to 7, giving 6 * 1024 = 6144.
         i.bytes().resize(4096);
         i.put_i32(76, 5);
       }),
       "Invalid Format: Record 5 at offset 4096..5120 exceeds file size 4096"},
      {"negative FWARD", with([](Image& i) { i.put_i32(76, -1); }),
       "Invalid Format: Record 4294967295 at offset 4398046509056..4398046510080 exceeds file size 4096"},
      {"NEXT beyond the file", with([](Image& i) { i.put_f64(1024, 7.9); }),
       "Invalid Format: Record 7 at offset 6144..7168 exceeds file size 4096"},
      {"NEXT back to itself", with([](Image& i) { i.put_f64(1024, 2.0); }),
       "Invalid Format: Summary record 2 is reached twice in the summary chain"},
      {"26 summaries", with([](Image& i) { i.put_f64(1024 + 16, 26.0); }),
       "Decode Error: UnexpectedEnd { additional: 8 }"},
  };
  // In the last row, 24 header bytes and 25 summaries of 40 bytes fill the 1024-byte record, so
  // the 26th finds no room for its first double.
  for (const Row& r : rows) EXPECT_EQ(first_error(r.image), r.message) << r.what;
}

TEST(DafFile, SkipsEmptyRecordsAndChains) {
  // A bare file record with FWARD = 0: nothing to walk.
  Image bare;
  auto daf = DafFile::open(bare.fd());
  ASSERT_TRUE(daf.has_value());
  EXPECT_TRUE(daf->read_summary_records()->empty());

  // NSUM of 25 decodes a full record; negative, zero and NaN counts give none.
  for (const double nsum : {25.0, -3.0, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
    Image img = with([nsum](Image& i) { i.put_f64(1024 + 16, nsum); });
    auto opened = DafFile::open(img.fd());
    auto chain = opened->read_summary_records();
    // The record stays in the chain whatever NSUM holds; the count matters only in decoding. With
    // 25, the summaries after the first come from zero bytes.
    ASSERT_EQ(chain->size(), 1u);
    auto summaries = vornalis::decode_daf_summaries(chain->front(), opened->little_endian());
    ASSERT_TRUE(summaries.has_value()) << nsum;
    EXPECT_EQ(summaries->size(), nsum == 25.0 ? 25u : 0u) << nsum;
  }
}

// An empty chain and a negative or NaN count, tolerated by the separate calls above, are errors
// here, while zero remains a valid count.
TEST(DafFile, KernelSummariesNeedAFirstRecordAndCounts) {
  Image bare;
  EXPECT_EQ(vornalis::read_kernel_summaries(*DafFile::open(bare.fd())).error().message(),
            "Invalid Format: FWARD is 0: the file names no summary record");
  const struct {
    double nsum;
    std::string outcome;
  } rows[] = {
      {2.0, "2 summaries"},
      {0.0, "0 summaries"},
      {-3.0, "Invalid Format: Summary record 2 counts NSUM = -3 summaries, not a count"},
      {std::numeric_limits<double>::quiet_NaN(), "Invalid Format: Summary record 2 counts NSUM = nan summaries, not a count"},
  };
  for (const auto& r : rows) {
    Image img = with([&](Image& i) { i.put_f64(1024 + 16, r.nsum); });
    const auto got = vornalis::read_kernel_summaries(*DafFile::open(img.fd()));
    EXPECT_EQ(got ? std::to_string(got->size()) + " summaries" : got.error().message(), r.outcome) << r.nsum;
  }
}

// Addresses count 8-byte words from 1 with both ends included, so first..last covers bytes (first
// - 1) * 8 to last * 8, and 1..128 fits 1024 bytes exactly. A last of first - 1, as in 5..4, means
// an empty array; anything lower is an error.
TEST(DafFile, ReadsArraysWithinTheFileOnly) {
  Image bare;
  auto daf = DafFile::open(bare.fd());
  ASSERT_TRUE(daf.has_value());
  const struct {
    std::int32_t first, last;
    std::string message;
  } rows[] = {
      {1, 129, "Invalid Format: Array range 1..129 (bytes 0..1032) exceeds file size 1024"},
      {0, 3, "Invalid Format: Array range 0..3 starts before address 1"},
      {-2147483647 - 1, 3, "Invalid Format: Array range -2147483648..3 starts before address 1"},
      {5, 3, "Invalid Format: Array range 5..3 ends before it starts"},
      {2147483647, 2147483647,
       "Invalid Format: Array range 2147483647..2147483647 (bytes 17179869168..17179869176) exceeds file size 1024"},
  };
  for (const auto& r : rows) EXPECT_EQ(daf->read_array(r.first, r.last).error().message(), r.message);
  EXPECT_EQ(daf->read_array(1, 128)->size(), 128u);
  EXPECT_TRUE(daf->read_array(5, 4)->empty());
}

TEST(DafFile, BigEndianTwinReadsIdentically) {
  const std::vector<Segment> segments = {
      Segment{-1.5e9, 2.5e9, 399, 3, 2, {1.0, -2.5, 1e-300, 6.02e23, -0.0}},
      Segment{3.0, 4.0, -2000433, 10, 13, {std::numeric_limits<double>::infinity(), 7.0}},
  };
  auto little = DafFile::open(Image::spk(segments, false).fd());
  auto big = DafFile::open(Image::spk(segments, true).fd());
  ASSERT_TRUE(little && big);
  EXPECT_TRUE(little->little_endian());
  EXPECT_FALSE(big->little_endian());
  EXPECT_EQ(big->file_record().fward, 2);
  EXPECT_EQ(big->file_record().nd, 2);
  EXPECT_EQ(big->file_record().ni, 6);
  const auto lc = *little->read_summary_records();
  const auto bc = *big->read_summary_records();
  ASSERT_EQ(lc.size(), bc.size());
  const auto ls = *vornalis::decode_daf_summaries(lc[0], true);
  const auto bs = *vornalis::decode_daf_summaries(bc[0], false);
  ASSERT_EQ(ls.size(), 2u);
  ASSERT_EQ(bs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ls[i].start_et, bs[i].start_et);
    EXPECT_EQ(ls[i].end_et, bs[i].end_et);
    EXPECT_EQ(ls[i].ints, bs[i].ints);
    // The builder stores the first and last addresses as the final two integers: 385..389 for the
    // first segment, 390..391 for the second.
    const auto lw = *little->read_array(ls[i].ints[4], ls[i].ints[5]);
    const auto bw = *big->read_array(bs[i].ints[4], bs[i].ints[5]);
    ASSERT_EQ(lw.size(), segments[i].words.size());
    for (std::size_t k = 0; k < lw.size(); ++k) {
      // Bits are compared because -0.0 == 0.0 would hide a lost sign. Checking both files against
      // the source words also exposes an error common to both.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(lw[k]), std::bit_cast<std::uint64_t>(segments[i].words[k]));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(bw[k]), std::bit_cast<std::uint64_t>(segments[i].words[k]));
    }
  }
}

TEST(DafFile, ReportsTheSystemErrorOfAnUnreadableFile) {
  EXPECT_EQ(DafFile::open(-1).error().message(), "IO Error: Bad file descriptor");
}

}  // namespace
