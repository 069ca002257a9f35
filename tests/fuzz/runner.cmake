# Harnesses of the runner's parsers (vm_fuzzer is defined in CMakeLists.txt).
vm_fuzzer(office_frames SOURCES office_frames_fuzz.cpp
  LIBS vm_runner_office vm_runner_device_calls vm_runner_rules vm_asio)
vm_fuzzer(bridge_target SOURCES bridge_target_fuzz.cpp LIBS vm_runner_extension)
vm_fuzzer(cookie_import SOURCES cookie_import_fuzz.cpp LIBS vm_runner_extension)
vm_fuzzer(rule_patterns SOURCES rule_patterns_fuzz.cpp LIBS vm_runner_rules)
vm_fuzzer(rule_files SOURCES rule_files_fuzz.cpp LIBS vm_runner_rules)
vm_fuzzer(card_front_matter SOURCES card_front_matter_fuzz.cpp LIBS vm_runner_agents yaml-cpp)
