#pragma once

namespace stellwick {

// The whole run: options, start-up checks, set-up, packet loop, shutdown. Returns the
// exit status (option errors end the process through exit(1)).
int stellwick_main(int argc, char** argv);

}  // namespace stellwick
