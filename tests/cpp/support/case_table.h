// Tables of test cases whose inputs cost something to make (files written by
// libtiff, searched streams, megabytes of data): the table names every case
// without making any, and a test makes its own case alone, in its body.
//
// Why: gtest evaluates every parameter table of a binary in every process of
// it, before any test runs: when the binary lists its tests (CTest's test
// discovery, under a time limit) and once for each test that CTest runs in
// a process of its own. Inputs made there cost every one of those processes
// their time and leave their files behind when the process is killed.
//
// A table is a function that describes each case with add(name, make):
//
//   void Edges(CaseTable<Edge> &t) {
//     t.add("raw", [&] { ...; return Edge{...}; });
//   }
//   class Bounds : public ::testing::TestWithParam<CaseName> {};
//   TEST_P(Bounds, X) { const Edge c = MakeCase(Edges, GetParam()); ... }
//   INSTANTIATE_TEST_SUITE_P(Codings, Bounds, ::testing::ValuesIn(CaseNames(Edges)),
//                            NameOfCase);
//
// make runs only inside MakeCase, for the case asked for, while the table
// function runs: it may use the table function's locals by reference. The
// table function runs whole each time, so whatever it does outside the make
// functions (a loop, a name, a constant) must cost nothing.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The parameter of a test of such a table: its case's name, printed bare
// (as the test's name and as GetParam() in the test list).
struct CaseName {
  std::string name;
};
inline void PrintTo(const CaseName &c, std::ostream *os) { *os << c.name; }
// The test name of a case: its name.
inline std::string NameOfCase(const ::testing::TestParamInfo<CaseName> &i) { return i.param.name; }

template <class Case>
class CaseTable {
 public:
  using Table = void (*)(CaseTable &);

  // A case: its name, and how to make it (called for the case asked for only).
  void add(const std::string &name, const std::function<Case()> &make) {
    names_.push_back({name});
    if (wanted_ && name == *wanted_) made_.push_back(make());
  }

  // Every case's name, in the table's order; no case is made.
  static std::vector<CaseName> Names(Table table) {
    CaseTable t;
    table(t);
    return std::move(t.names_);
  }

  // The case of that name, made alone.
  static Case Make(Table table, const std::string &name) {
    CaseTable t;
    t.wanted_ = &name;
    table(t);
    if (t.made_.size() != 1)
      throw std::logic_error("the table has " + std::to_string(t.made_.size()) +
                             " cases named " + name);
    return std::move(t.made_.front());
  }

 private:
  const std::string *wanted_ = nullptr;
  std::vector<CaseName> names_;
  std::vector<Case> made_;
};

template <class Case>
std::vector<CaseName> CaseNames(void (*table)(CaseTable<Case> &)) {
  return CaseTable<Case>::Names(table);
}

template <class Case>
Case MakeCase(void (*table)(CaseTable<Case> &), const CaseName &c) {
  return CaseTable<Case>::Make(table, c.name);
}
