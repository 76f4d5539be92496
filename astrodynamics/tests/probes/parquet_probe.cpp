// The Parquet container for the pyarrow cross-checks. Requests, one per line:
//   read <path>          -> one JSON line: {"columns": [{"name", "type",
//                           "nullable", "values"}], "rows", "keys"} or {"error", "kind"}
//   copy <in> <out>      -> "ok" after reading <in> and writing it to <out>, or the error
//   time <in> <out>      -> seconds to decode <in>, seconds to encode it to <out>,
//                           and the process's peak resident MB (for bench/)
// Values: null, a double as "f:<16 hex digits of its bits>", a text as
// "s:<hex of its bytes>", integers and booleans as JSON numbers and booleans.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <sys/resource.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "io/parquet/parquet.hpp"

namespace pq = vornalis::parquet;

namespace {

std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

nlohmann::json value(const pq::Column& c, std::size_t row) {
  if (!c.is_valid(row)) return nullptr;
  switch (c.physical) {
    case pq::PhysicalType::Double: return "f:" + fmt::format("{:016x}", std::bit_cast<std::uint64_t>(c.f64(row)));
    case pq::PhysicalType::ByteArray: {
      std::string hex;
      for (const char ch : c.text(row)) hex += fmt::format("{:02x}", static_cast<unsigned char>(ch));
      return "s:" + hex;
    }
    case pq::PhysicalType::Boolean: return c.fixed[row] != 0;
    case pq::PhysicalType::Int32: return c.i32(row);
    case pq::PhysicalType::Int64: {
      std::int64_t v;
      std::memcpy(&v, c.fixed.data() + row * 8, 8);
      return v;
    }
    default: return "?";
  }
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb, path, out;
    words >> verb >> path >> out;
    const auto bytes = slurp(path);
    const auto start = std::chrono::steady_clock::now();
    const auto table = pq::read_parquet(bytes);
    const auto decoded = std::chrono::steady_clock::now();
    nlohmann::json answer;
    if (!table) {
      answer = {{"error", table.error().text},
                {"kind", table.error().kind == pq::ReadError::Kind::Parquet ? "Parquet" : "Arrow"}};
    } else if (verb == "time") {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const auto begin = std::chrono::steady_clock::now();
      (void)pq::write_parquet(fd, *table);
      ::close(fd);
      const auto end = std::chrono::steady_clock::now();
      struct rusage usage {};
      ::getrusage(RUSAGE_SELF, &usage);
      std::cout << std::chrono::duration<double>(decoded - start).count() << ' '
                << std::chrono::duration<double>(end - begin).count() << ' ' << usage.ru_maxrss / 1024.0 << '\n'
                << std::flush;
      continue;
    } else if (verb == "copy") {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const auto written = pq::write_parquet(fd, *table);
      ::close(fd);
      answer = written ? nlohmann::json("ok") : nlohmann::json({{"error", written.error()}});
    } else {
      answer["rows"] = table->num_rows;
      answer["keys"] = nlohmann::json::array();
      for (const auto& kv : table->key_values) answer["keys"].push_back(kv.first);
      answer["columns"] = nlohmann::json::array();
      for (const auto& c : table->columns) {
        nlohmann::json values = nlohmann::json::array();
        for (std::size_t r = 0; r < table->num_rows; ++r) values.push_back(value(c, r));
        answer["columns"].push_back(
            {{"name", c.field.name}, {"type", c.field.type.name}, {"nullable", c.field.nullable}, {"values", values}});
      }
    }
    std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
  }
  return 0;
}
