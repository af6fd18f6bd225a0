// Prints the secure-login response for each input line
// "<password hex> <challenge text> <client key hex>" (an empty password is
// "-"), one response per line, so a test can compare it with an independent
// computation.
#include "links/sylvane/SecureLogin.h"

#include "lab/LabSupport.h"

#include <iostream>
#include <sstream>

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream fields(line);
    std::string passwordHex, challenge, keyHex;
    fields >> passwordHex >> challenge >> keyHex;
    std::vector<uint8_t> password = passwordHex == "-" ? std::vector<uint8_t>() : lab::Unhex(passwordHex);
    ClientKey key;
    if (!ParseClientKey(keyHex, key)) {
      std::cout << "bad key" << std::endl;
      continue;
    }
    if (challenge == "-") challenge.clear();
    std::cout << SecureLoginResponse(std::string(password.begin(), password.end()), challenge, key) << std::endl;
  }
  return 0;
}
