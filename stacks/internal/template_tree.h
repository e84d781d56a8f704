// The parse tree of a stack template, shared by the parser and the evaluator.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace tw::detail {

enum class NodeType : uint8_t {
  Text, Action, If, List, Pipe, Command, Field, Chain, Dot, Nil, Bool, Number, String,
  Identifier, End, Else, Comment,
};

struct Node {
  NodeType type = NodeType::Text;
  size_t pos = 0;
  std::string text;                 // Text; String's value; Identifier's name; Number's source
  std::string quoted;               // String's source form
  std::vector<std::string> idents;  // Field and Chain
  std::vector<const Node*> kids;    // List's nodes, Pipe's commands, Command's arguments
  const Node* pipe = nullptr;       // Action, If; Chain's operand
  const Node* list = nullptr;       // If
  const Node* elseList = nullptr;   // If
  bool boolean = false;
  // Number: which readings the literal has (as Go's parser decides them).
  bool isInt = false, isFloat = false, isUint = false;
  int64_t intValue = 0;
  double floatValue = 0;
};

struct TemplateTree {
  std::string name;
  std::string text;
  std::deque<Node> nodes;  // owns every node; addresses stay put
  const Node* root = nullptr;
};

// Go's Node.String(), for the "at <…>" part of execution errors.
std::string nodeString(const Node& n);

}  // namespace tw::detail
