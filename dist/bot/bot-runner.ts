// Stand-in until the browser-bot child program is written: it refuses every job, so a shell
// built now carries a complete file table and no bot can run by accident.
process.stderr.write("bot child program is not available in this build\n");
process.exit(1);
