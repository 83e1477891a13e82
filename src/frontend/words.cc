// The words of a command line.
#include "frontend/words.h"

#include <string>
#include <utility>
#include <vector>

namespace tambix {
namespace {

// Bytes are compared unsigned: letters above 127 never separate.
bool IsSeparator(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

std::vector<std::string> CommandWords(const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (const std::string& argument : arguments) {
    end_word();  // the arguments stand on one line, separated by a blank
    for (char c : argument) {
      if (IsSeparator(c)) {
        end_word();
      } else {
        word += c;
      }
    }
  }
  end_word();
  return words;
}

}  // namespace tambix
