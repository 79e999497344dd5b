// Counts, for the program that links it, the writes to one variable of the
// process environment, whoever makes them (the toolkit included): threads
// that start tools read the environment unguarded, so a write is a race and
// hands its value to whatever starts at that moment.
#pragma once

namespace kavri::test {

// How many times setenv or putenv set XDG_ACTIVATION_TOKEN since the start.
int activationTokenWrites();

}  // namespace kavri::test
