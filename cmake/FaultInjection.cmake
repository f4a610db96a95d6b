# The fault plan (platform/fault_plan.h) exists only in a build of its own:
# with the switch off its hooks compile to nothing, so the programs never
# carry it.
option(KESTRO_FAULT_INJECTION "Build the system-call fault plan and its sweep" OFF)
if(KESTRO_FAULT_INJECTION)
  add_compile_definitions(KESTRO_FAULT_INJECTION=1)
endif()
