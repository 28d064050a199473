// The loop suite's one instantiation over the backends.
#include "loop_fixture.h"

INSTANTIATE_TEST_SUITE_P(Backends, LoopTest, testing::ValuesIn(qvtest::kLoopBackends),
                         qvtest::backend_param_name);
