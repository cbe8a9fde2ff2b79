/*
 * Both token generators return a base::Error with code 0, and HasLetter, HasDigit and Valid answer
 * false for any input.
 */
#include "security/token.hpp"

namespace tarnwick::security {

base::Result<std::string> Generate() { return base::Error{"not implemented", 0}; }
base::Result<std::string> GenerateOnce() { return base::Error{"not implemented", 0}; }
bool HasLetter(std::string_view) { return false; }
bool HasDigit(std::string_view) { return false; }
bool Valid(std::string_view) { return false; }

}  // namespace tarnwick::security
