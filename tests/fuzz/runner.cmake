# Harnesses of the runner's parsers (vm_fuzzer is defined in CMakeLists.txt).
vm_fuzzer(rule_patterns SOURCES rule_patterns_fuzz.cpp LIBS vm_runner_agents)
vm_fuzzer(office_frames SOURCES office_frames_fuzz.cpp
  LIBS vm_runner_office vm_runner_agents vm_asio)
