# Harnesses of the shared, workspace, API-loop, bot and shell parsers (vm_fuzzer is defined in
# CMakeLists.txt).
vm_fuzzer(keys SOURCES keys_fuzz.cpp LIBS vm_common_text)
vm_fuzzer(url SOURCES url_fuzz.cpp LIBS vm_common_text)
vm_fuzzer(diagnostics SOURCES diagnostics_fuzz.cpp LIBS vm_runner_workspace)
vm_fuzzer(mirror_paths SOURCES mirror_paths_fuzz.cpp LIBS vm_runner_workspace)
vm_fuzzer(provider_sse SOURCES provider_sse_fuzz.cpp LIBS vm_runner_api)
vm_fuzzer(bot_manifest SOURCES bot_manifest_fuzz.cpp LIBS vm_runner_bots)
vm_fuzzer(bot_sites SOURCES bot_sites_fuzz.cpp LIBS vm_runner_bots)
vm_fuzzer(cron SOURCES cron_fuzz.cpp LIBS vm_runner_bots)
if(TARGET vm_shell_computer_use)
  vm_fuzzer(shell_json SOURCES shell_json_fuzz.cpp LIBS vm_shell_json vm_common_text)
  vm_fuzzer(bridge_request SOURCES bridge_request_fuzz.cpp LIBS vm_shell_computer_use)
endif()
