// The interactive prompts of a setup command: the satellite, the API key and
// the encryption passphrase, asked on a console (standard input and output
// unless a test gives other streams), and the completion of a typed address
// with a default host and port.
//
// Reading a word skips leading blanks, takes one blank-separated word and
// expects the end of the line; an empty line, the end of input or a read
// error before anything was read takes nothing, a second word on the line
// is the error "expected newline".
// The passphrase is read from the terminal on the console's input with its
// echo off (an input that is not a terminal gives the terminal's error); it
// is never printed. A signal that arrives meanwhile goes on to the handler
// the process had (with its siginfo, for an SA_SIGINFO one), or ends the
// process with the terminal's echo restored.
//
// Thread safety: the prompts use the console from the calling thread only.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/cli/cli.h"
#include "platform/errs/errs.h"

namespace nyrda::cfgstruct {

struct Console {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
};

// The built-in satellites offered as choices 1 to 3 (hosts without a port);
// the first is also the answer to an empty line.
inline constexpr std::array<std::string_view, 3> kSatelliteChoices = {
    "us-central-1.satellite.nyrda.io",
    "europe-west-1.satellite.nyrda.io",
    "asia-east-1.satellite.nyrda.io",
};

// Offers the built-in satellites and reads a choice or an address, which is
// completed with the current value of cmd's "satellite-addr" flag as the
// default address. A one-character answer other than 1, 2, 3 is the error
// "Satellite address cannot be one character".
Result<std::string> PromptForSatelitte(cli::Command& cmd, const Console& console = {});
// "API key cannot be empty" for an empty line.
Result<std::string> PromptForAPIKey(const Console& console = {});
// Asks twice; different entries give "encryption passphrases doesn't match";
// an empty passphrase is accepted with a warning.
Result<std::string> PromptForEncryptionKey(const Console& console = {});

// Completes an address: an empty one is the default address; a host alone,
// or a host with an empty port ("myhost:"), takes the default port; ":port"
// takes the default host; "host:port" (also "[v6 host]:port") is kept as it
// is; an IPv6 host, with or without brackets, takes the default port. Any
// other text with several ":" is kept when its first two pieces are both
// non-empty ("a:b:c"); otherwise its first ":" decides: at the start, the
// default host with the text up to the second ":" as port (":7000:8000"
// gives port 7000), later on, the host before it with the default port
// ("myhost::"). The default address must have a port.
Result<std::string> applyDefaultHostAndPortToAddr(std::string_view address,
                                                  std::string_view defaultAddress);

}  // namespace nyrda::cfgstruct
