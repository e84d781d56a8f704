// Start-up: the process entry of the application.
#pragma once

namespace tw {

int tarnwickMain(int argc, char** argv);

}  // namespace tw
