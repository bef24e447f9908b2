/*
 * Turns GraphQL source text into a Document by recursive descent, deciding on the lexer's current
 * token and looking one token ahead where a description or "extend" stands before the keyword.
 * Parse runs the parser over a copy of the source that the document owns and turns a thrown
 * SyntaxError into an error result. A parse method starts with the current token on the first
 * token of its construct and leaves it on the first one after. Counters for tokens and nesting,
 * shared by the methods, stop oversized input early.
 */
#include "graphql/parser.hpp"

#include <algorithm>
#include <cstring>

#include "graphql/lexer.hpp"
#include "graphql/schema.hpp"

namespace nw::graphql {

namespace {

using ast::Name;

std::string_view KindDesc(TokenKind k) { return TokenKindName(k); }

// Decides which kinds are quoted in error messages; the others, such as Name or the end of input,
// are printed bare.
bool IsPunctuator(TokenKind k) {
  switch (k) {
    case TokenKind::Bang:
    case TokenKind::Dollar:
    case TokenKind::Amp:
    case TokenKind::ParenL:
    case TokenKind::ParenR:
    case TokenKind::Spread:
    case TokenKind::Colon:
    case TokenKind::Equals:
    case TokenKind::At:
    case TokenKind::BracketL:
    case TokenKind::BracketR:
    case TokenKind::BraceL:
    case TokenKind::Pipe:
    case TokenKind::BraceR:
      return true;
    default:
      return false;
  }
}

std::string TokenKindDesc(TokenKind k) {
  if (IsPunctuator(k)) return "\"" + std::string(KindDesc(k)) + "\"";
  return std::string(KindDesc(k));
}

// A brace gives just its quoted symbol, while a name foo gives Name "foo", because only kinds from
// Name onwards carry a value.
std::string TokenDesc(const Token& t) {
  std::string s = TokenKindDesc(t.kind);
  if (t.HasValue()) {
    s += " \"";
    s += t.value;
    s += '"';
  }
  return s;
}

}  // namespace

// One instance serves one ParseDocument call: the token count is not reset. Errors leave by
// exception from whatever depth they occur at, so the methods need no failure return.
class Parser {
 public:
  // Adopt has to run before the lexer is built, because the lexer must view the document's copy
  // and not the caller's buffer, which may be gone while the tree is still in use.
  Parser(Document& doc, std::string_view source, const ParseOptions& opts)
      : doc_(doc), lexer_(Adopt(doc, source), doc.strings_), opts_(opts) {}

  void ParseDocument() {
    // The first token (SOF has been read by the lexer's constructor).
    Advance();
    // A source with nothing but white space or comments is an error; a document holds at least one
    // definition.
    if (Peek(TokenKind::Eof)) throw Unexpected();
    do {
      doc_.definitions.push_back(ParseDefinition());
    } while (!Peek(TokenKind::Eof));
    // The map stores pointers into the definitions vector, so it is filled only once that vector
    // has stopped growing.
    for (const ast::Definition& d : doc_.definitions) {
      if (const auto* f = d.AsFragment()) doc_.fragments_.emplace(f->name.value, f);
    }
    doc_.token_count = tokens_;
  }

 private:
  // The string sits on the heap behind a pointer so that moving the Document leaves its characters
  // in place. A plain string member could keep short text inside itself, and a move would then
  // break the views into it.
  static std::string_view Adopt(Document& doc, std::string_view source) {
    doc.source_ = std::make_unique<const std::string>(source);
    return *doc.source_;
  }

  // ---- token helpers ----
  const Token& Tok() const { return lexer_.token(); }
  bool Peek(TokenKind k) const { return Tok().kind == k; }
  // Keywords are ordinary Name tokens that matter only by position, which is why a field can be
  // called "type" or "query".
  bool PeekKeyword(std::string_view kw) const { return Tok().kind == TokenKind::Name && Tok().value == kw; }

  void Advance() {
    lexer_.Advance();
    // The end of input is not counted. With a limit of 3, "{ a }" passes, while "{ a b }" fails on
    // its closing brace, the fourth token. A token seen by Lookahead counts only when it becomes
    // the current one, and a limit of 0 turns the check off.
    if (Tok().kind != TokenKind::Eof) {
      ++tokens_;
      if (opts_.max_tokens != 0 && tokens_ > opts_.max_tokens) {
        throw lexer_.Error(Tok().start, "Document contains more than " + std::to_string(opts_.max_tokens) +
                                            " tokens. Parsing aborted.");
      }
    }
  }

  SyntaxError Unexpected() const { return Unexpected(Tok()); }
  // Taking the token as an argument lets a caller blame one that was read ahead or has already
  // been passed.
  SyntaxError Unexpected(const Token& t) const { return lexer_.Error(t.start, "Unexpected " + TokenDesc(t) + "."); }

  Token Expect(TokenKind k) {
    if (Tok().kind == k) {
      // Tok() refers to the lexer's current token, which Advance replaces, so the token to return
      // is copied first.
      Token t = Tok();
      Advance();
      return t;
    }
    throw lexer_.Error(Tok().start, "Expected " + TokenKindDesc(k) + ", found " + TokenDesc(Tok()) + ".");
  }
  bool ExpectOptional(TokenKind k) {
    if (Tok().kind == k) {
      Advance();
      return true;
    }
    return false;
  }
  void ExpectKeyword(std::string_view kw) {
    if (PeekKeyword(kw)) {
      Advance();
      return;
    }
    throw lexer_.Error(Tok().start, "Expected \"" + std::string(kw) + "\", found " + TokenDesc(Tok()) + ".");
  }
  bool ExpectOptionalKeyword(std::string_view kw) {
    if (PeekKeyword(kw)) {
      Advance();
      return true;
    }
    return false;
  }

  // Counts one nesting level for as long as it is in scope. Selection sets, list and object values
  // and list types share the counter, so a list argument on a field two selection sets deep is
  // level 3. This bounds the recursion, and with it the use of the call stack.
  struct DepthGuard {
    DepthGuard(Parser& p) : p_(p) {
      // With a limit of 3, opening the fourth level throws. The destructor of a guard whose
      // constructor threw does not run, so the count stays raised, which has no effect as the
      // exception ends the parse.
      if (p_.opts_.max_depth > 0 && ++p_.depth_ > p_.opts_.max_depth) {
        throw p_.lexer_.Error(p_.Tok().start, "Document is nested deeper than " +
                                                  std::to_string(p_.opts_.max_depth) + " levels. Parsing aborted.");
      }
    }
    ~DepthGuard() {
      // The same condition as in the constructor: without a limit nothing was counted up, so
      // nothing may be counted down.
      if (p_.opts_.max_depth > 0) --p_.depth_;
    }
    Parser& p_;
  };

  Name ParseName() {
    Token t = Expect(TokenKind::Name);
    return Name{t.value, t.loc};
  }

  // ---- document ----
  ast::Definition ParseDefinition() {
    // An opening brace at the top level is a query in shorthand form.
    if (Peek(TokenKind::BraceL)) return ast::Definition{ParseOperationDefinition()};
    const bool has_description = PeekDescription();
    // With a description the current token is the string, and the keyword that selects the branch
    // is the one after it. The description is left unconsumed here, for the chosen method to parse
    // and store.
    const Token keyword = has_description ? lexer_.Lookahead() : Tok();
    if (has_description && keyword.kind == TokenKind::BraceL) {
      throw lexer_.Error(Tok().start, "Unexpected description, descriptions are not supported on shorthand queries.");
    }
    if (keyword.kind == TokenKind::Name) {
      const std::string_view v = keyword.value;
      if (v == "schema") return ast::Definition{ParseSchemaDefinition()};
      if (v == "scalar" || v == "type" || v == "interface" || v == "union" || v == "enum" || v == "input") {
        return ast::Definition{ParseTypeDefinition(false)};
      }
      if (v == "directive") return ast::Definition{ParseDirectiveDefinition()};
      // The keywords that accept a description have been dealt with above, so here it precedes an
      // operation, a fragment, an extension or an unknown word. The error points at the
      // description, which is still the current token.
      if (has_description) {
        throw lexer_.Error(Tok().start, "Unexpected description, only GraphQL definitions support descriptions.");
      }
      if (v == "query" || v == "mutation" || v == "subscription") return ast::Definition{ParseOperationDefinition()};
      if (v == "fragment") return ast::Definition{ParseFragmentDefinition()};
      if (v == "extend") return ParseExtension();
    }
    throw Unexpected(keyword);
  }

  // ---- operations ----
  ast::OperationDefinition ParseOperationDefinition() {
    ast::OperationDefinition op;
    op.loc = Tok().loc;
    if (Peek(TokenKind::BraceL)) {
      op.shorthand = true;
      op.selection_set = ParseSelectionSet();
      return op;
    }
    op.operation = ParseOperationType();
    if (Peek(TokenKind::Name)) op.name = ParseName();
    if (ExpectOptional(TokenKind::ParenL)) {
      // The loop body runs before the closing parenthesis is looked for, so an empty "()" is
      // rejected: the first round expects a "$". The other do-while lists in this class demand at
      // least one element in the same way.
      do {
        op.variables.push_back(ParseVariableDefinition());
      } while (!ExpectOptional(TokenKind::ParenR));
    }
    // Directives on an operation may use its variables, hence false; those on a variable
    // definition or in the type system must be constant.
    op.directives = ParseDirectives(false);
    op.selection_set = ParseSelectionSet();
    return op;
  }

  OperationType ParseOperationType() {
    Token t = Expect(TokenKind::Name);
    if (t.value == "query") return OperationType::Query;
    if (t.value == "mutation") return OperationType::Mutation;
    if (t.value == "subscription") return OperationType::Subscription;
    // The name has been consumed by now, so the saved token is passed to make the error point at
    // the wrong word and not at its successor.
    throw Unexpected(t);
  }

  ast::VariableDefinition ParseVariableDefinition() {
    ast::VariableDefinition v;
    v.loc = Tok().loc;
    Expect(TokenKind::Dollar);
    v.variable = ParseName();
    Expect(TokenKind::Colon);
    v.type = ParseTypeReference();
    // A default value is constant: "$a: Int = $b" fails in ParseValue.
    if (ExpectOptional(TokenKind::Equals)) v.default_value = ParseValue(true);
    v.directives = ParseDirectives(true);
    return v;
  }

  ast::SelectionSet ParseSelectionSet() {
    // The guard comes before the brace is consumed, so a depth error is located at the brace that
    // opens the excess level.
    DepthGuard guard(*this);
    ast::SelectionSet set;
    set.loc = Tok().loc;
    Expect(TokenKind::BraceL);
    // Selections collect on a stack shared by all levels, so that each set
    // gets one allocation of its exact size.
    const size_t mark = selection_stack_.size();
    // In "{ a b { c d } }" the outer set has mark 0 and pushes a. The set of b starts at mark 1,
    // pushes c and d, moves them out and shrinks the stack to 1. Only then is b itself pushed,
    // giving the outer set exactly its two entries.
    do {
      selection_stack_.push_back(ParseSelection());
    } while (!ExpectOptional(TokenKind::BraceR));
    set.selections.reserve(selection_stack_.size() - mark);
    for (size_t i = mark; i < selection_stack_.size(); ++i) set.selections.push_back(std::move(selection_stack_[i]));
    // What remains above the mark are moved-from selections. They must go before returning, or the
    // enclosing set would take them for its own.
    selection_stack_.resize(mark);
    return set;
  }

  ast::Selection ParseSelection() {
    if (Peek(TokenKind::Spread)) return ParseFragment();
    return ast::Selection{ParseField()};
  }

  ast::Field ParseField() {
    ast::Field f;
    f.loc = Tok().loc;
    Name first = ParseName();
    // The first name is an alias only if a colon follows, so it is held back until that is known.
    if (ExpectOptional(TokenKind::Colon)) {
      f.alias = first;
      f.name = ParseName();
    } else {
      f.name = first;
    }
    f.arguments = ParseArguments(false);
    f.directives = ParseDirectives(false);
    // A field without braces keeps an empty selection set, whereas "a {}" is a syntax error.
    if (Peek(TokenKind::BraceL)) f.selection_set = ParseSelectionSet();
    return f;
  }

  std::vector<ast::Argument> ParseArguments(bool is_const) {
    std::vector<ast::Argument> args;
    if (ExpectOptional(TokenKind::ParenL)) {
      do {
        ast::Argument a;
        a.loc = Tok().loc;
        a.name = ParseName();
        Expect(TokenKind::Colon);
        a.value = ParseValue(is_const);
        args.push_back(std::move(a));
      } while (!ExpectOptional(TokenKind::ParenR));
    }
    return args;
  }

  ast::Selection ParseFragment() {
    const SourceLocation loc = Tok().loc;
    Expect(TokenKind::Spread);
    const bool has_type_condition = ExpectOptionalKeyword("on");
    // After the spread, "on" always starts a type condition and any other name is a fragment name.
    // What is left, such as "... {" or "... @include(if: $x) {", is an inline fragment without a
    // type condition.
    if (!has_type_condition && Peek(TokenKind::Name)) {
      ast::FragmentSpread s;
      s.loc = loc;
      s.name = ParseFragmentName();
      s.directives = ParseDirectives(false);
      return ast::Selection{std::move(s)};
    }
    ast::InlineFragment f;
    f.loc = loc;
    if (has_type_condition) f.type_condition = ParseName();
    f.directives = ParseDirectives(false);
    f.selection_set = ParseSelectionSet();
    return ast::Selection{std::move(f)};
  }

  ast::FragmentDefinition ParseFragmentDefinition() {
    ast::FragmentDefinition f;
    f.loc = Tok().loc;
    ExpectKeyword("fragment");
    f.name = ParseFragmentName();
    ExpectKeyword("on");
    f.type_condition = ParseName();
    f.directives = ParseDirectives(false);
    f.selection_set = ParseSelectionSet();
    return f;
  }

  Name ParseFragmentName() {
    // A fragment named "on" could not be spread, as ParseFragment would read the name as the start
    // of a type condition.
    if (PeekKeyword("on")) throw Unexpected();
    return ParseName();
  }

  // ---- values ----
  ast::Value ParseValue(bool is_const) {
    // A copy, because the branches advance first and then still use the text, kind and start of
    // this token.
    const Token t = Tok();
    ast::Value v;
    v.loc = t.loc;
    switch (t.kind) {
      case TokenKind::BracketL: {
        // Lists and objects, unlike the lists in parentheses, may be empty, so their loops test
        // for the closing bracket before reading an element. is_const is handed down, which keeps
        // variables out of constants at any depth.
        DepthGuard guard(*this);
        v.kind = ast::ValueKind::List;
        Advance();
        while (!ExpectOptional(TokenKind::BracketR)) v.list.push_back(ParseValue(is_const));
        return v;
      }
      case TokenKind::BraceL: {
        DepthGuard guard(*this);
        v.kind = ast::ValueKind::Object;
        Advance();
        while (!ExpectOptional(TokenKind::BraceR)) {
          ast::ObjectField f;
          f.loc = Tok().loc;
          f.name = ParseName();
          Expect(TokenKind::Colon);
          f.value = ParseValue(is_const);
          v.fields.push_back(std::move(f));
        }
        return v;
      }
      case TokenKind::Int:
        Advance();
        v.kind = ast::ValueKind::Int;
        v.text = t.value;
        return v;
      case TokenKind::Float:
        Advance();
        v.kind = ast::ValueKind::Float;
        v.text = t.value;
        return v;
      case TokenKind::String:
      case TokenKind::BlockString:
        Advance();
        v.kind = ast::ValueKind::String;
        v.text = t.value;
        v.block = t.kind == TokenKind::BlockString;
        return v;
      case TokenKind::Name:
        Advance();
        // These three words have kinds of their own; another bare name is taken as an enum value,
        // without a check that such a value exists.
        if (t.value == "true" || t.value == "false") {
          v.kind = ast::ValueKind::Boolean;
          v.boolean = t.value == "true";
        } else if (t.value == "null") {
          v.kind = ast::ValueKind::Null;
        } else {
          v.kind = ast::ValueKind::Enum;
          v.text = t.value;
        }
        return v;
      case TokenKind::Dollar:
        // Stepping past the "$" makes the variable's name available for the message, while the
        // error position stays on the "$". If no name follows, the "$" itself is reported.
        if (is_const) {
          Advance();
          if (Peek(TokenKind::Name)) {
            throw lexer_.Error(t.start, "Unexpected variable \"$" + std::string(Tok().value) + "\" in constant value.");
          }
          throw Unexpected(t);
        }
        Advance();
        v.kind = ast::ValueKind::Variable;
        v.text = ParseName().value;
        return v;
      default:
        throw Unexpected();
    }
  }

  std::vector<ast::Directive> ParseDirectives(bool is_const) {
    std::vector<ast::Directive> ds;
    // Repeated directives are kept in source order; no check for duplicates is made here.
    while (Peek(TokenKind::At)) {
      ast::Directive d;
      d.loc = Tok().loc;
      Advance();
      d.name = ParseName();
      d.arguments = ParseArguments(is_const);
      ds.push_back(std::move(d));
    }
    return ds;
  }

  // ---- types ----
  ast::Type ParseTypeReference() {
    const SourceLocation loc = Tok().loc;
    ast::Type type;
    if (Peek(TokenKind::BracketL)) {
      // The guard covers only the brackets and their content, so a "!" does not add a level.
      DepthGuard guard(*this);
      Advance();
      auto inner = std::make_unique<ast::Type>(ParseTypeReference());
      Expect(TokenKind::BracketR);
      type.kind = ast::Type::Kind::List;
      type.of = std::move(inner);
      type.loc = loc;
    } else {
      type.kind = ast::Type::Kind::Named;
      type.name = ParseName();
      type.loc = loc;
    }
    // The modifier wraps what was just read: "[Int!]!" becomes NonNull of List of NonNull of Int.
    // One "!" is taken at most, so in "Int!!" the second is left for the caller to trip over.
    if (ExpectOptional(TokenKind::Bang)) {
      ast::Type nn;
      nn.kind = ast::Type::Kind::NonNull;
      nn.of = std::make_unique<ast::Type>(std::move(type));
      nn.loc = loc;
      return nn;
    }
    return type;
  }

  // ---- type system ----
  bool PeekDescription() const { return Peek(TokenKind::String) || Peek(TokenKind::BlockString); }

  std::optional<ast::Description> ParseDescription() {
    if (!PeekDescription()) return std::nullopt;
    // The token's fields are read before Advance replaces it.
    ast::Description d{Tok().value, Tok().kind == TokenKind::BlockString, Tok().loc};
    Advance();
    return d;
  }

  ast::OperationTypeDefinition ParseOperationTypeDefinition() {
    ast::OperationTypeDefinition o;
    o.loc = Tok().loc;
    o.operation = ParseOperationType();
    Expect(TokenKind::Colon);
    o.type = ParseName();
    return o;
  }

  ast::SchemaDefinition ParseSchemaDefinition() {
    ast::SchemaDefinition s;
    s.loc = Tok().loc;
    s.description = ParseDescription();
    ExpectKeyword("schema");
    s.directives = ParseDirectives(true);
    Expect(TokenKind::BraceL);
    do {
      s.operation_types.push_back(ParseOperationTypeDefinition());
    } while (!ExpectOptional(TokenKind::BraceR));
    return s;
  }

  std::vector<Name> ParseImplementsInterfaces() {
    std::vector<Name> out;
    if (!ExpectOptionalKeyword("implements")) return out;
    // A separator is also accepted before the first name, so "implements & A & B" equals
    // "implements A & B". Union members and directive locations treat a leading "|" alike.
    ExpectOptional(TokenKind::Amp);
    do {
      out.push_back(ParseName());
    } while (ExpectOptional(TokenKind::Amp));
    return out;
  }

  ast::InputValueDefinition ParseInputValueDefinition() {
    ast::InputValueDefinition v;
    v.loc = Tok().loc;
    v.description = ParseDescription();
    v.name = ParseName();
    Expect(TokenKind::Colon);
    v.type = ParseTypeReference();
    if (ExpectOptional(TokenKind::Equals)) v.default_value = ParseValue(true);
    v.directives = ParseDirectives(true);
    return v;
  }

  std::vector<ast::InputValueDefinition> ParseArgumentDefinitions() {
    std::vector<ast::InputValueDefinition> out;
    if (ExpectOptional(TokenKind::ParenL)) {
      do {
        out.push_back(ParseInputValueDefinition());
      } while (!ExpectOptional(TokenKind::ParenR));
    }
    return out;
  }

  std::vector<ast::FieldDefinition> ParseFieldsDefinition() {
    std::vector<ast::FieldDefinition> out;
    // The block as a whole may be absent, as in "type A", but once opened it needs a field. Enum
    // values and input fields follow the same rule.
    if (ExpectOptional(TokenKind::BraceL)) {
      do {
        ast::FieldDefinition f;
        f.loc = Tok().loc;
        f.description = ParseDescription();
        f.name = ParseName();
        f.arguments = ParseArgumentDefinitions();
        Expect(TokenKind::Colon);
        f.type = ParseTypeReference();
        f.directives = ParseDirectives(true);
        out.push_back(std::move(f));
      } while (!ExpectOptional(TokenKind::BraceR));
    }
    return out;
  }

  std::vector<Name> ParseUnionMembers() {
    std::vector<Name> out;
    if (!ExpectOptional(TokenKind::Equals)) return out;
    ExpectOptional(TokenKind::Pipe);
    do {
      out.push_back(ParseName());
    } while (ExpectOptional(TokenKind::Pipe));
    return out;
  }

  std::vector<ast::EnumValueDefinition> ParseEnumValues() {
    std::vector<ast::EnumValueDefinition> out;
    if (ExpectOptional(TokenKind::BraceL)) {
      do {
        ast::EnumValueDefinition e;
        e.loc = Tok().loc;
        e.description = ParseDescription();
        // In a value these words are read as a boolean or null, so an enum value with such a name
        // could never be written.
        if (PeekKeyword("true") || PeekKeyword("false") || PeekKeyword("null")) {
          throw lexer_.Error(Tok().start, TokenDesc(Tok()) + " is reserved and cannot be used for an enum value.");
        }
        e.name = ParseName();
        e.directives = ParseDirectives(true);
        out.push_back(std::move(e));
      } while (!ExpectOptional(TokenKind::BraceR));
    }
    return out;
  }

  std::vector<ast::InputValueDefinition> ParseInputFields() {
    std::vector<ast::InputValueDefinition> out;
    if (ExpectOptional(TokenKind::BraceL)) {
      do {
        out.push_back(ParseInputValueDefinition());
      } while (!ExpectOptional(TokenKind::BraceR));
    }
    return out;
  }

  // A type definition, or (extension == true) the rest of an extension
  // after "extend".
  ast::TypeDefinition ParseTypeDefinition(bool extension) {
    ast::TypeDefinition t;
    // For an extension the current token is already the word after "extend", so ParseExtension
    // leaves the start position in extend_loc_.
    t.loc = extension ? extend_loc_ : Tok().loc;
    t.extension = extension;
    if (!extension) t.description = ParseDescription();
    const Token kw = Tok();
    // The view stays usable after Advance because it points into the source text, not into the
    // token.
    const std::string_view k = kw.value;
    Advance();
    t.name = ParseName();
    if (k == "scalar") {
      t.kind = ast::TypeDefinitionKind::Scalar;
      t.directives = ParseDirectives(true);
      // An extension has to add something. "extend scalar A" alone fails here, at the token after
      // the name, while a plain "scalar A" is complete. The other kinds apply the same test to
      // their own parts.
      if (extension && t.directives.empty()) throw Unexpected();
    } else if (k == "type" || k == "interface") {
      t.kind = k == "type" ? ast::TypeDefinitionKind::Object : ast::TypeDefinitionKind::Interface;
      t.interfaces = ParseImplementsInterfaces();
      t.directives = ParseDirectives(true);
      t.fields = ParseFieldsDefinition();
      if (extension && t.interfaces.empty() && t.directives.empty() && t.fields.empty()) throw Unexpected();
    } else if (k == "union") {
      t.kind = ast::TypeDefinitionKind::Union;
      t.directives = ParseDirectives(true);
      t.members = ParseUnionMembers();
      if (extension && t.directives.empty() && t.members.empty()) throw Unexpected();
    } else if (k == "enum") {
      t.kind = ast::TypeDefinitionKind::Enum;
      t.directives = ParseDirectives(true);
      t.values = ParseEnumValues();
      if (extension && t.directives.empty() && t.values.empty()) throw Unexpected();
    } else {
      // No test for "input" is needed: both callers let only the six type keywords through, and
      // five are handled above.
      t.kind = ast::TypeDefinitionKind::InputObject;
      t.directives = ParseDirectives(true);
      t.input_fields = ParseInputFields();
      if (extension && t.directives.empty() && t.input_fields.empty()) throw Unexpected();
    }
    return t;
  }

  ast::Definition ParseExtension() {
    // "extend" is still the current token, so its position can be recorded before it is consumed.
    const Token kw = lexer_.Lookahead();
    if (kw.kind == TokenKind::Name) {
      const std::string_view v = kw.value;
      if (v == "schema") {
        ast::SchemaDefinition s;
        s.extension = true;
        s.loc = Tok().loc;
        Advance();  // extend
        Advance();  // schema
        s.directives = ParseDirectives(true);
        // The braces are optional here, unlike in a schema definition, because an extension may
        // consist of directives alone.
        if (ExpectOptional(TokenKind::BraceL)) {
          do {
            s.operation_types.push_back(ParseOperationTypeDefinition());
          } while (!ExpectOptional(TokenKind::BraceR));
        }
        if (s.directives.empty() && s.operation_types.empty()) throw Unexpected();
        return ast::Definition{std::move(s)};
      }
      if (v == "scalar" || v == "type" || v == "interface" || v == "union" || v == "enum" || v == "input") {
        // Must be saved before the Advance below, which moves past "extend".
        extend_loc_ = Tok().loc;
        Advance();  // extend
        return ast::Definition{ParseTypeDefinition(true)};
      }
    }
    throw Unexpected(kw);
  }

  ast::DirectiveDefinition ParseDirectiveDefinition() {
    ast::DirectiveDefinition d;
    d.loc = Tok().loc;
    d.description = ParseDescription();
    ExpectKeyword("directive");
    Expect(TokenKind::At);
    d.name = ParseName();
    d.arguments = ParseArgumentDefinitions();
    d.repeatable = ExpectOptionalKeyword("repeatable");
    ExpectKeyword("on");
    ExpectOptional(TokenKind::Pipe);
    do {
      // Kept so that an unknown location is reported at its own position after ParseName has moved
      // on.
      const Token t = Tok();
      Name n = ParseName();
      if (!ParseDirectiveLocation(n.value)) throw Unexpected(t);
      d.locations.push_back(n);
    } while (ExpectOptional(TokenKind::Pipe));
    return d;
  }

  Document& doc_;
  // Declared after doc_ and built from the document's source and string store, to which it keeps
  // references; the Document must therefore outlive the parser.
  Lexer lexer_;
  ParseOptions opts_;
  // Holds the finished selections of the sets still being parsed, the innermost on top; each
  // ParseSelectionSet owns the part above its mark.
  std::vector<ast::Selection> selection_stack_;
  size_t tokens_ = 0;
  int depth_ = 0;
  // Set by ParseExtension just before it calls ParseTypeDefinition(true), and meaningful only
  // during that call.
  SourceLocation extend_loc_;
};

Result<Document> Parse(std::string_view source, const ParseOptions& opts) {
  Document doc;
  // Only syntax errors become a result; other exceptions, such as a failed allocation, pass
  // through to the caller.
  try {
    Parser p(doc, source, opts);
    p.ParseDocument();
  } catch (const SyntaxError& e) {
    GraphQLError g;
    g.message = "Syntax Error: " + e.message;
    g.locations.push_back(e.loc);
    // Outside the class this name is not the Parser member: it wraps the error as the failed
    // Result. The partly filled document is dropped.
    return Unexpected(ToError(std::move(g)));
  }
  // The parser, which refers to doc, is gone by now. Moving the document out keeps the fragment
  // pointers good, as a moved vector hands over its buffer.
  return doc;
}

}  // namespace nw::graphql
