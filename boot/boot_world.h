// The virtual board and the fake firmware of one boot, set up from a BoardConfig. The same world
// serves both backends: only the way module code runs differs.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "board_config.h"
#include "fake_board_info.h"
#include "fake_dxe.h"
#include "fake_pei.h"
#include "fake_smbios_edit.h"
#include "fake_smm.h"
#include "guest_arena.h"
#include "q35_machine.h"
#include "variable_store.h"
#include "virtual_board.h"

namespace boot {

class World {
public:
  // Every structure the fakes build comes from `arena`; it must outlive the world.
  World(const BoardConfig &config, GuestArena &arena);
  ~World();
  World(const World &) = delete;
  World &operator=(const World &) = delete;

  const BoardConfig &Config() const { return config_; }
  GuestArena &Arena() { return arena_; }

  // `size` bytes of `fill` in the arena, for buffers that a caller hands to module code; freed
  // with the world.
  UINT8 *Buffer(std::size_t size, UINT8 fill);

private:
  BoardConfig config_;
  GuestArena &arena_;
  std::vector<void *> buffers_;

public:
  // The q35 machine's decoding in front of the board (used when the config asks for it).
  std::shared_ptr<sim::Q35Machine> q35 = std::make_shared<sim::Q35Machine>();
  sim::VirtualBoard board;
  VariableStore variables; // one store for the PEI variable PPI and the DXE runtime services
  FakePei pei;
  FakeDxe dxe;
  FakeBoardInfo board_info;
  FakeSmbiosEdit smbios;
  FakeSmm smm;
};

} // namespace boot
