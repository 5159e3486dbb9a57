// What a check that throws ClientError says, for tables of cases that expect
// a refusal's text or none.
#ifndef DPF_TESTS_REFUSAL_H
#define DPF_TESTS_REFUSAL_H

#include <string>

#include "posting/common/client_error.h"

namespace testing_support {

// The text of the ClientError that check throws, or "" when it throws none.
template <typename Check>
std::string refusalOf(const Check &check) {
  try {
    check();
    return "";
  } catch (const posting::common::ClientError &refusal) {
    return refusal.what();
  }
}

}  // namespace testing_support

#endif
