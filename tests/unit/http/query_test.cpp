#include "http/query.hpp"

#include <gtest/gtest.h>

namespace kiv_server::http {
namespace {

TEST(Query, FormDecodingKeepsTheLastValueAndRefusesBadEscapes) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* in;
    Map want;
  };
  const Case cases[] = {
      {"a=1&b=x+y&c=%41%2b", Map{{"a", "1"}, {"b", "x y"}, {"c", "A+"}}},
      {"a=1&a=2", Map{{"a", "2"}}},
      {"flag&x=", Map{{"flag", ""}, {"x", ""}}},
      {"a=%zz&b=1", Map{}},
      {"a=%4", Map{}},
      {"a=%ff", Map{}},
      {"", Map{}},
      {"&&a=b&", Map{{"a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_query(c.in), c.want);
  }
}

TEST(Query, PagingFromStepAndPage) {
  struct Case {
    const char* query;
    std::int32_t batch;
    std::optional<std::int64_t> skip;
    std::optional<PagingError::Kind> refused;
  };
  const Case cases[] = {
      {"", 1000, std::nullopt, std::nullopt},
      {"step=10", 10, std::nullopt, std::nullopt},
      {"step=10&page=3", 10, 30, std::nullopt},
      {"step=%2B10&page=%2B0", 10, 0, std::nullopt},  // a "+" in a query is a space: written %2B
      {"step=5000&page=2", 1000, 2000, std::nullopt},
      {"step=abc&page=1", 1000, 1000, std::nullopt},
      {"step=0", 0, std::nullopt, std::nullopt},
      {"step=-5", 0, std::nullopt, PagingError::Kind::NegativeStep},
      {"step=-1", 0, std::nullopt, PagingError::Kind::NegativeStep},
      {"step=2&step=-2", 0, std::nullopt, PagingError::Kind::NegativeStep},  // the last value counts
      {"step=10&page=-1", 0, std::nullopt, PagingError::Kind::NegativeSkip},
      {"step=-5&page=2", 0, std::nullopt, PagingError::Kind::NegativeStep},
      {"step=1000&page=2147484", 0, std::nullopt, PagingError::Kind::SkipTooLarge},
      {"step=2147483648", 1000, std::nullopt, std::nullopt},  // not a 32-bit number: absent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto p = paging_from_query(parse_query(c.query));
    if (c.refused) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().kind(), *c.refused);
      continue;
    }
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->batch_size, c.batch);
    EXPECT_EQ(p->skip, c.skip);
  }
}

TEST(Query, Rfc3339DateTimes) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T10:00:00Z", 1714557600000},
      {"2024-05-01T12:00:00.250+02:00", 1714557600250},
      {"2024-05-01T10:00:00.1234z", 1714557600123},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-02-30T10:00:00Z", std::nullopt},
      {"2024-05-01T25:00:00Z", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-05-01T10:00:00+0200", std::nullopt},
      {"2024-05-01T10:00:00Zjunk", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parse_rfc3339(c.in);
    if (!c.ms) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t);
      EXPECT_EQ(t->time_since_epoch().count(), *c.ms);
    }
  }
}

}  // namespace
}  // namespace kiv_server::http
