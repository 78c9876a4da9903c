// The computer area's part of the service object: desktop control's manager
// and the fast-model backend it runs goal turns on, built at step 15.
#pragma once

#include <memory>

#include "server/state/part.h"

namespace vesk::computer {
class Manager;
}

namespace vesk::server {

class subscriptionFastBackend;

struct ComputerPart : virtual StatePart {
  ComputerPart();
  ~ComputerPart() override;
  std::unique_ptr<computer::Manager> computer;  // null before step 15
  // The manager's backend; the browser's goal runs reach it too.
  std::shared_ptr<subscriptionFastBackend> fastBackend;
};

// Step 15 (`newComputerManager`): the backend over the registered providers
// and the manager of the data home that runs its turns on it.
void BuildComputer(ComputerPart& s);
// Ends desktop control (and with it the backend's workers).
void ShutdownComputer(ComputerPart& s);

class Routes;
// The fast-model and computer doctor endpoints.
void InstallComputerFastRoutes(Routes& r);

}  // namespace vesk::server
