#pragma once

namespace vire::test {

// Moves this process into a network namespace of its own with only loopback up, so tests can
// use the fixed ports without clashing with anything else. Call before starting threads.
void enterPrivateNetwork();

} // namespace vire::test
