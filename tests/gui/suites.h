#pragma once
// The GUI test suites, one QtTest class each, registered by name so that
// CTest can run each suite as its own test: `gui_tests <suite>`.

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kestro::testing {

using SuiteFactory = std::function<std::unique_ptr<QObject>()>;

inline std::map<std::string, SuiteFactory>& Suites() {
  static std::map<std::string, SuiteFactory> suites;
  return suites;
}

struct SuiteRegistration {
  SuiteRegistration(const char* name, SuiteFactory factory) {
    Suites().emplace(name, std::move(factory));
  }
};

}  // namespace kestro::testing

#define KESTRO_GUI_SUITE(name, Class)                                             \
  namespace {                                                                     \
  const ::kestro::testing::SuiteRegistration name##Registration{                  \
      #name, [] { return std::unique_ptr<QObject>(std::make_unique<Class>()); }}; \
  }
