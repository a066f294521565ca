#include "pipeline/app.h"

namespace stellwick {

// Placeholder until the start-up sequence lands.
int stellwick_main(int, char**) { return 1; }

}  // namespace stellwick
