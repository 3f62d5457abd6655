// The template engine's semantics, case by case: expressions, filters, tests, loops, white-space
// control, namespaces, slices, undefined values, errors that name the line, and its limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "ModelRuntime/template/ChatTemplate.h"
#include "ModelRuntime/template/Interpreter.h"
#include "ModelRuntime/template/Parser.h"

using haldimere::runtime::ChatTemplate;
using haldimere::runtime::TemplateError;
namespace jinja = haldimere::runtime::jinja;

namespace {

// One render check: a template source, the exact text it must produce, and a JSON object whose
// top-level keys become the template's globals.
struct Case {
    const char* source;
    const char* expected;
    const char* context = "{}";
};

// Parses the template, turns each top-level key of the JSON context into a global, and renders
// with a fixed clock so strftime_now output is identical on every run. ordered_json keeps the
// context's key order, which the cases rely on when they print keys, values or items.
std::string renderText(const std::string& source, const char* context = "{}",
                       jinja::Budget budget = {}) {
    const jinja::Template parsed = jinja::parse(source);
    const auto json = nlohmann::ordered_json::parse(context);
    jinja::Object globals;
    for (const auto& [key, value] : json.items())
        globals.set(key, jinja::Value::fromJson(value));
    jinja::RenderOptions options;
    // A default-constructed Budget unless the caller passes one; only RefusesRunawayTemplates
    // passes a smaller one.
    options.budget = budget;
    options.now = 1772409600; // 2026-03-02 00:00:00 UTC
    return jinja::render(parsed, globals, options);
}

// Renders every case under its source as trace; a TemplateError is recorded as a failure with its
// message, so the remaining cases still run, while any other exception ends the test.
void expectRenders(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        try {
            EXPECT_EQ(renderText(c.source, c.context), c.expected);
        } catch (const TemplateError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Arithmetic follows Python: floor division rounds toward minus infinity (-7 // 2 is -4), the
// remainder takes the divisor's sign (-7 % 3 is 2), and '/' always yields a float (6 / 2 prints
// 3.0). Floats print as Python does (1e20 as 1e+20), '~' stringifies none as empty and true as
// "true", chained comparisons mean 1 < 2 and 2 < 3, and a conditional without else gives empty
// output.
TEST(TemplateEngine, EvaluatesExpressions) {
    expectRenders({
        {"{{ 1 + 2 * 3 }}|{{ (1 + 2) * 3 }}|{{ 2 ** 10 }}|{{ -3 + 1 }}", "7|9|1024|-2"},
        {"{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 6 / 2 }}",
         "3 -4 1 2 3.5 3.0"},
        {"{{ 1.5 + 1 }} {{ 0.1 + 0.2 }} {{ 1e3 }} {{ 2.0 }} {{ 1e20 }} {{ 0.00001 }}",
         "2.5 0.30000000000000004 1000.0 2.0 1e+20 1e-05"},
        {"{{ 'a' ~ 1 ~ none ~ true }}|{{ 'ab' + 'cd' }}|{{ [1] + [2, 3] }}|{{ 'ab' * 3 }}",
         "a1true|abcd|[1, 2, 3]|ababab"},
        {"{{ 'x' if true else 'y' }}{{ 'x' if false else 'y' }}[{{ 'x' if false }}]", "xy[]"},
        {"{{ 0 or 'fallback' }}|{{ 'first' or 'second' }}|{{ 1 and 'both' }}|{{ not 0 }}|{{ not "
         "'a' }}",
         "fallback|first|both|true|false"},
        {"{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 'a' < 'b' }} {{ 1 == 1.0 }} {{ '1' == 1 }} {{ 2 != 3 "
         "}}",
         "true false true true false true"},
        {"{{ 'ell' in 'hello' }} {{ 'k' in {'k': 1} }} {{ 2 in [1, 2] }} {{ 4 not in [1, 2] }}",
         "true true true true"},
        {"{{ {'a': [1, 2]} == {'a': [1, 2]} }} {{ {'a': 1, 'b': 2} == {'b': 2, 'a': 1} }} {{ [1] "
         "== [1, 2] }}",
         "true true false"},
        {"{{ True }} {{ False }} {{ None }}[] {{ none is none }}", "true false [] true"},
        {"{{ 'esc\\n\\t\\'q\\'' }}|{{ \"dq\\\"\" }}|{{ 'adjacent' ' strings' }}",
         "esc\n\t'q'|dq\"|adjacent strings"},
        {"{{ m.role }}{{ m['content'] }}{{ items.0 }}{{ items[-1] }}", "user hi13",
         R"({"m": {"role": "user ", "content": "hi"}, "items": [1, 2, 3]})"},
        {"{{ d.get('a') }}|{{ d.get('z', 'none') }}|{{ d.keys() | list }}|{{ d.values() | list }}",
         "1|none|[\"a\", \"b\"]|[1, 2]", R"({"d": {"a": 1, "b": 2}})"},
        {"{{ [1, 'a', none, true, 2.5] }} {{ {'k': 'v'} }}",
         "[1, \"a\", null, true, 2.5] {\"k\": \"v\"}"},
        {"{{ range(3) | list }} {{ range(1, 7, 2) | list }} {{ range(3, 0, -1) | list }}",
         "[0, 1, 2] [1, 3, 5] [3, 2, 1]"},
    });
}

// default replaces only an undefined value unless its second argument is true, so '' |
// default('d') stays empty and none | d('n') prints nothing. int falls back to 0 for text it
// cannot read and truncates floats (3.9 to 3). round keeps a float and takes 2.5 up to 3.0, unlike
// Python's round, which gives 2. length counts characters, so 'héllo' is 5 although é takes two
// bytes.
TEST(TemplateEngine, AppliesFilters) {
    expectRenders({
        {"[{{ '  a b \\n' | trim }}]|[{{ 'xxaxx' | trim('x') }}]|[{{ '\\u00a0' | trim }}]",
         "[a b]|[a]|[\\u00a0]"},
        {"{{ {'b': 1, 'a': [true, none], 'é': 'ü\"\\n'} | tojson }}",
         "{\"b\": 1, \"a\": [true, null], \"é\": \"ü\\\"\\n\"}"},
        {"{{ {'a': [1, {}], 'b': []} | tojson(indent=2) }}",
         "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}"},
        {"{{ 'héllo' | length }} {{ [1, 2] | count }} {{ {'a': 1} | length }} {{ missing | length "
         "}}",
         "5 2 1 0"},
        {"{{ 'ab' | list }} {{ {'k': 1, 'j': 2} | list }} {{ 5 | string }}{{ [1] | string }}",
         "[\"a\", \"b\"] [\"k\", \"j\"] 5[1]"},
        {"{{ 'Hello World' | upper }} {{ 'ÉCOLE' | lower }} {{ 'hello wORLD-x' | title }} {{ "
         "'hELLO' | capitalize }}",
         "HELLO WORLD école Hello World-X Hello"},
        {"{{ 'a-b-c' | replace('-', '+') }} {{ 'aaa' | replace('a', 'b', 2) }} {{ 'ab' | "
         "replace('', '.') }}",
         "a+b+c bba .a.b."},
        {"{{ [1, 2, 3] | join(', ') }}|{{ users | join('/', attribute='name') }}",
         "1, 2, 3|ann/bob", R"({"users": [{"name": "ann"}, {"name": "bob"}]})"},
        {"{{ x | default('d') }} {{ '' | default('d') }} {{ '' | default('d', true) }} {{ none | "
         "d('n') }}",
         "d  d "},
        {"{{ [3, 1, 2] | first }}{{ [3, 1, 2] | last }}{{ 'xyz' | first }}{{ [] | first }}", "32x"},
        {"{{ [3, 1, 2] | sort }} {{ ['b', 'A', 'c'] | sort }} {{ [3, 1, 2] | sort(reverse=true) }} "
         "{{ [1, 2] | reverse | list }} {{ 'abc' | reverse }}",
         "[1, 2, 3] [\"A\", \"b\", \"c\"] [3, 2, 1] [2, 1] cba"},
        {"{{ users | sort(attribute='age') | map(attribute='name') | join }}", "bobann",
         R"({"users": [{"name": "ann", "age": 40}, {"name": "bob", "age": 30}]})"},
        {"{{ msgs | selectattr('role', 'equalto', 'user') | map(attribute='c') | list }}"
         "{{ msgs | rejectattr('role', 'equalto', 'user') | map(attribute='c') | list }}"
         "{{ msgs | selectattr('tool') | list | length }}",
         "[1, 3][2]1",
         R"({"msgs": [{"role": "user", "c": 1}, {"role": "assistant", "c": 2, "tool": true}, {"role": "user", "c": 3}]})"},
        {"{{ [1, 2, 3, 4] | select('even') | list }} {{ [1, 2, 3, 4] | reject('odd') | list }} {{ "
         "[0, 1, ''] | select | list }}",
         "[2, 4] [2, 4] [1]"},
        {"{{ ['a', 'b'] | map('upper') | join }} {{ [1, 2, 1] | unique | list }} {{ [1, 5, 3] | "
         "max }} {{ [4, 2] | min }} {{ [1, 2.5] | sum }}",
         "AB [1, 2] 5 2 3.5"},
        {"{{ '42' | int + 1 }} {{ 'x' | int }} {{ 3.9 | int }} {{ '2.5' | float }} {{ -4 | abs }} "
         "{{ 2.567 | round(2) }} {{ 2.5 | round }}",
         "43 0 3 2.5 4 2.57 3.0"},
        {"{{ {'b': 1, 'a': 2} | items | list }} {{ {'b': 1, 'A': 2} | dictsort }}",
         "[[\"b\", 1], [\"a\", 2]] [[\"A\", 2], [\"b\", 1]]"},
        {"{{ 'a\\nb\\n\\nc' | indent(2) }}|{{ 'a\\nb' | indent(2, true) }}",
         "a\n  b\n\n  c|  a\n  b"},
    });
}

// 'is true' and 'is false' match only the booleans themselves, so 1 is true and 0 is false are
// both false. A mapping counts as iterable, a number does not, and 'not x is defined' negates the
// whole test.
TEST(TemplateEngine, AppliesTests) {
    expectRenders({
        {"{{ x is defined }}{{ y is defined }}{{ y is undefined }}{{ n is none }}{{ x is not none "
         "}}",
         "truefalsetruetruetrue", R"({"x": 1, "n": null})"},
        {"{{ 's' is string }}{{ 1 is string }}{{ 1 is number }}{{ 1.5 is number }}{{ 1 is integer "
         "}}{{ 1.5 is float }}",
         "truefalsetruetruetruetrue"},
        {"{{ {} is mapping }}{{ [] is mapping }}{{ [] is iterable }}{{ 's' is iterable }}{{ {} is "
         "iterable }}{{ 1 is iterable }}",
         "truefalsetruetruetruefalse"},
        {"{{ true is true }}{{ 1 is true }}{{ false is false }}{{ 0 is false }}{{ true is boolean "
         "}}",
         "truefalsetruefalsetrue"},
        {"{{ 3 is odd }}{{ 4 is even }}{{ 9 is divisibleby 3 }}{{ 9 is divisibleby(2) }}",
         "truetruetruefalse"},
        {"{{ 'a' is equalto 'a' }}{{ 1 is eq 2 }}{{ 1 is ne 2 }}{{ 'b' is in 'abc' }}{{ 3 is gt 2 "
         "}}{{ 3 is lt 2 }}",
         "truefalsetruetruetruefalse"},
        {"{{ 'abc' is lower }}{{ 'ABC' is upper }}{{ raise_exception is callable }}{{ strftime_now "
         "is defined }}",
         "truetruetruetrue"},
        {"{{ not x is defined }}|{{ x is defined and x }}|{{ x is defined or 'fallback' }}",
         "true|false|fallback"},
    });
}

// The Python string methods the chat templates use, last of all the split, rstrip and lstrip chain
// that pulls the reasoning and the answer out of a "<think>" block.
TEST(TemplateEngine, StringAndMappingMethods) {
    expectRenders({
        {"[{{ '  a  '.strip() }}][{{ '\\n\\na\\n'.lstrip('\\n') }}][{{ 'a\\n \\n'.rstrip('\\n') "
         "}}][{{ 'xyaxy'.strip('xy') }}]",
         "[a][a\n][a\n ][a]"},
        {"{{ 'a,b,,c'.split(',') }} {{ ' a  b\\tc '.split() }} {{ 'a-b-c'.split('-', 1) }} {{ "
         "'abc'.split('x') }}",
         "[\"a\", \"b\", \"\", \"c\"] [\"a\", \"b\", \"c\"] [\"a\", \"b-c\"] [\"abc\"]"},
        {"{{ '<tool>x</tool>'.startswith('<tool>') }}{{ 'abc'.endswith('bc') }}{{ "
         "'abc'.startswith(('x', 'a')) }}{{ 'a'.endswith('abc') }}",
         "truetruetruefalse"},
        {"{{ 'abc'.upper() }}{{ 'ABC'.lower() }}{{ 'ab cd'.title() }}{{ 'aXb'.replace('X', '-') "
         "}}{{ 'abcb'.find('b') }}{{ 'abcb'.count('b') }}",
         "ABCabcAb Cda-b12"},
        {"{{ ', '.join(['a', 'b']) }}|{% for k, v in {'x': 1, 'y': 2}.items() %}{{ k }}={{ v }};{% "
         "endfor %}",
         "a, b|x=1;y=2;"},
        {"{{ c.split('</think>')[-1].lstrip('\\n') }}|{{ "
         "c.split('</think>')[0].rstrip('\\n').split('<think>')[-1].lstrip('\\n') }}",
         "answer|reason", R"({"c": "<think>\nreason\n</think>\n\nanswer"})"},
    });
}

// Needles that overlap themselves, repeat, or start over part-way through a near match.
TEST(TemplateEngine, SubstringSearchesMeanWhatPythonMeans) {
    // The first case traces a restart: in 'aabaabaaab' the matches begun at 0 and 3 for 'aaab'
    // fail where a 'b' meets an 'a', and the match is at 6. count does not overlap ('aaaa' holds
    // 'aa' twice, 'abababa' holds 'aba' twice), find counts characters, so 'b' after é is at 2,
    // and an empty needle is found at 0 and counted once in an empty text.
    expectRenders({
        {"{{ 'aabaabaaab'.find('aaab') }} {{ 'aaaa'.count('aa') }} {{ 'abababa'.count('aba') }} "
         "{{ 'abc'.find('abcd') }} {{ 'a\u00e9b'.find('b') }}",
         "6 2 2 -1 2"},
        {"{{ 'aabaab' in 'xaabaaabaabx' }} {{ 'abcabd' in 'abcabcabd' }} {{ 'abd' in 'abcab' }} "
         "{{ '' in 'abc' }} {{ 'x' in '' }}",
         "true true false true false"},
        {"{{ 'a--b---c'.split('--') }} {{ 'aaaaa'.replace('aa', 'b') }} {{ ''.count('') }} "
         "{{ 'abc'.find('') }}",
         "[\"a\", \"b\", \"-c\"] bba 1 0"},
    });
}

// loop.length counts only the items that pass the loop's if (3 of 6), an undefined iterable runs
// the else branch like an empty one, and an inner loop's loop variable hides the outer one only
// until the inner loop ends.
TEST(TemplateEngine, LoopVariablesAndControl) {
    expectRenders({
        {"{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ "
         "loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }};{% endfor %}",
         "1032truefalse3;2121falsefalse3;3210falsetrue3;"},
        {"{% for x in [1, 2, 3] %}{{ loop.previtem is defined }}{{ loop.previtem }}-{{ "
         "loop.nextitem }},{% endfor %}",
         "false-2,true1-3,true2-,"},
        {"{% for x in [1, 2, 3, 4, 5, 6] if x is even %}{{ loop.index }}/{{ loop.length }}:{{ x }} "
         "{% endfor %}",
         "1/3:2 2/3:4 3/3:6 "},
        {"{% for x in [] %}body{% else %}empty{% endfor %}{% for x in missing %}body{% else "
         "%}undefined is empty{% endfor %}",
         "emptyundefined is empty"},
        {"{% for x in [1, 2, 3, 4] %}{% if x == 2 %}{% continue %}{% endif %}{% if x == 4 %}{% "
         "break %}{% endif %}{{ x }}{% endfor %}",
         "13"},
        {"{% for a, b in [[1, 2], [3, 4]] %}{{ a + b }},{% endfor %}{% for k in {'p': 1, 'q': 2} "
         "%}{{ k }}{% endfor %}",
         "3,7,pq"},
        {"{% for row in [[1, 2], [3]] %}{% for x in row %}{{ loop.index }}{{ loop.length }} {% "
         "endfor %}|{{ loop.index }}{% endfor %}",
         "12 22 |111 |2"},
    });
}

// A block tag alone on its line disappears together with its indentation and newline, while text
// in between keeps its own. A set block captures its body with the body's indentation and the
// newline before endset.
TEST(TemplateEngine, WhiteSpaceControl) {
    expectRenders({
        {"a\n  {% if true %}\n  x\n  {% endif %}\nb", "a\n  x\nb"}, // trim_blocks and lstrip_blocks
        {"a  {{ 1 }}  \n  b", "a  1  \n  b"},              // expression tags keep white space
        {"a  {# note #}\n  b", "a    b"},                  // comments trim their newline
        {"  {%- if true %} x {% endif -%}  \n y", " x y"}, // "-" strips all white space
        {"a\n{{- 'b' -}}\nc", "abc"},
        {"{% for i in [1, 2] %}\n  {{ i }}\n{% endfor %}\nz", "  1\n  2\nz"},
        {"x\t {% if true %}y{% endif %}", "x\t y"}, // not at a line start: kept
        {"line\n", "line"},                         // one trailing newline dropped
        {"line\n\n", "line\n"},
        {"{#- a comment -#}\n  text", "text"},
        {"{% set x %}\n  inner {{ 1 }}\n{% endset %}[{{ x }}]", "[  inner 1\n]"},
    });
}

// A set inside a for body is visible to later iterations ("55") but not after the loop, while a
// set inside an if reaches the enclosing scope. A namespace is the way to carry values out of a
// loop; it takes a dict positionally plus keyword arguments, and an unset attribute renders empty.
TEST(TemplateEngine, ScopingAndNamespaces) {
    expectRenders({
        {"{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{% endfor %}{{ x }}",
         "1"}, // loops keep their assignments
        {"{% set x = 1 %}{% if true %}{% set x = 3 %}{% endif %}{{ x }}", "3"}, // if blocks do not
        {"{% for i in [1, 2] %}{% if loop.first %}{% set y = 5 %}{% endif %}{{ y }}{% endfor %}[{{ "
         "y }}]",
         "55[]"},
        {"{% set ns = namespace(n=0, found=false) %}{% for i in [1, 2, 3] %}{% set ns.n = ns.n + i "
         "%}{% if i == 2 %}{% set ns.found = true %}{% endif %}{% endfor %}{{ ns.n }} {{ ns.found "
         "}}",
         "6 true"},
        {"{% set ns = namespace({'a': 1}, b=2) %}{{ ns.a }}{{ ns.b }}{{ ns.c }}", "12"},
        {"{% set a, b = [1, 2] %}{{ b }}{{ a }}", "21"},
        {"{% set messages = messages[1:] %}{{ messages | length }}", "1",
         R"({"messages": [1, 2]})"},
    });
}

// Out-of-range bounds clamp as in Python instead of failing, negative steps walk backwards from
// the end, and strings slice and index by character, so 'héllo'[1:3] is "él".
TEST(TemplateEngine, Slices) {
    expectRenders({
        {"{{ xs[1:] }} {{ xs[:-1] }} {{ xs[::-1] }} {{ xs[::2] }} {{ xs[1:4:2] }} {{ xs[-2:] }}",
         "[2, 3, 4, 5] [1, 2, 3, 4] [5, 4, 3, 2, 1] [1, 3, 5] [2, 4] [4, 5]",
         R"({"xs": [1, 2, 3, 4, 5]})"},
        {"{{ xs[10:] }} {{ xs[-10:2] }} {{ xs[3:1] }} {{ xs[4:0:-2] }} {{ xs[:] }}",
         "[] [1, 2] [] [5, 3] [1, 2, 3, 4, 5]", R"({"xs": [1, 2, 3, 4, 5]})"},
        {"{{ 'héllo'[1:3] }} {{ 'abc'[::-1] }} {{ 'héllo'[-1] }} {{ 'abc'[1] }}", "él cba o b"},
    });
}

// Undefined values chain without error and render empty: an attribute or key of an undefined
// value, of a missing key, or past a list's end. An undefined value equals itself but is not none,
// while none counts as defined.
TEST(TemplateEngine, UndefinedValuesAreFalsyAndEmpty) {
    expectRenders({
        {"[{{ missing }}][{{ missing.attr }}][{{ missing['k'] }}][{{ missing.a.b }}][{{ obj.nope "
         "}}][{{ xs[9] }}]",
         "[][][][][][]", R"({"obj": {}, "xs": [1]})"},
        {"{% if missing %}yes{% else %}no{% endif %}{% if not missing.attr %}!{% endif %}{{ "
         "missing | length }}",
         "no!0"},
        {"{{ missing == missing }}{{ missing is none }}{{ none is defined }}{{ missing ~ 'x' }}",
         "truefalsetruex"},
        {"{{ messages[0].role }}|{{ messages[0]['content'] }}|{{ 'x' in missing }}", "||false",
         R"({"messages": []})"},
    });
}

// TZ is set to UTC for the whole process and is not restored, so the fixed clock formats as UTC
// midnight. A date_string supplied in the context wins over the computed one.
TEST(TemplateEngine, FormatsTheInjectedClock) {
    setenv("TZ", "UTC", 1);
    tzset();
    expectRenders({
        {"{{ strftime_now('%d %b %Y') }}|{{ strftime_now('%Y-%m-%d %H:%M') }}",
         "02 Mar 2026|2026-03-02 00:00"},
        {"{% if date_string is not defined %}{% set date_string = strftime_now('%d %B %Y') %}{% "
         "endif %}{{ date_string }}",
         "02 March 2026"},
        {"{{ date_string }}", "26 Jul 2024", R"({"date_string": "26 Jul 2024"})"},
    });
}

// Each source renders with x true and y a one-item list. A block that is never closed is reported
// at the line of its opening tag, not at the end of the text, and raise_exception's own text
// becomes the message. Syntax errors and render errors carry different prefixes.
TEST(TemplateEngine, ErrorsNameTheTemplateLine) {
    const struct {
        const char* source;
        const char* message;
    } cases[] = {
        {"line one\n{{ 1 + }}",
         "Chat template syntax error on line 2: expected an expression but found '}}'."},
        {"{% if true %}\nopen",
         "Chat template syntax error on line 1: this block is never closed with 'endif'."},
        {"a\nb\n{% for x in y %}\n{% endif %}",
         "Chat template syntax error on line 4: unexpected 'endif'."},
        {"{% for x in y %}\n\n",
         "Chat template syntax error on line 1: this block is never closed with 'endfor'."},
        {"\n\n{% macro m() %}{% endmacro %}",
         "Chat template syntax error on line 3: unknown statement 'macro'."},
        {"{{ 'unterminated }}", "Chat template syntax error on line 1: a string is not closed."},
        {"x\n{# never closed", "Chat template syntax error on line 2: a comment is not closed."},
        {"{{ 1 }\n}", "Chat template syntax error on line 1: an expression tag is not closed."},
        {"{% break %}",
         "Chat template syntax error on line 1: 'break' is only allowed inside a loop."},
        {"{{ a ? b }}", "Chat template syntax error on line 1: unexpected character '?'."},
        {"ok\n{% if x %}\n{{ raise_exception('Roles must alternate.') }}\n{% endif %}",
         "Chat template error on line 3: Roles must alternate."},
        {"\n\n\n{{ 1 // 0 }}", "Chat template error on line 4: Division by zero."},
        {"{{ 'a' + 1 }}",
         "Chat template error on line 1: Cannot apply '+' to a string and an integer."},
        {"\n{{ [1] | trim }}",
         "Chat template error on line 2: The filter 'trim' needs a string, not a list."},
        {"{{ 1 | nosuchfilter }}", "Chat template error on line 1: Unknown filter 'nosuchfilter'."},
        {"{{ 1 is nosuchtest }}", "Chat template error on line 1: Unknown test 'nosuchtest'."},
        {"{{ 'a'.nosuchmethod() }}",
         "Chat template error on line 1: Cannot call 'nosuchmethod' on a string."},
        {"{% set x.y = 1 %}",
         "Chat template error on line 1: Cannot set 'y' on 'x', which is not a namespace."},
        {"{% for a, b in [[1, 2, 3]] %}{% endfor %}",
         "Chat template error on line 1: Cannot unpack 3 values into 2 names."},
        {"{{ 9223372036854775807 + 1 }}",
         "Chat template error on line 1: An integer result is too large."},
        {"{{ [1, 2][::0] }}", "Chat template error on line 1: A slice step cannot be zero."},
    };
    // Only TemplateError is caught; any other exception fails the test outright.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        try {
            renderText(c.source, R"({"x": true, "y": [1]})");
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Templates come from downloaded model folders: whatever they say, rendering ends with output or
// a TemplateError, never a crash, a hang or unbounded memory.
TEST(TemplateEngine, RefusesRunawayTemplates) {
    // Five thousand open parentheses for the first case, closed by as many.
    const std::string deep(5000, '(');
    const struct {
        std::string source;
        const char* message;
    } cases[] = {
        {"{{ " + deep + "1" + std::string(5000, ')') + " }}", "the template nests too deeply."},
        {"{{ x" + std::string(0, ' ') +
             [] {
                 std::string s;
                 for (int i = 0; i < 5000; ++i)
                     s += ".a";
                 return s;
             }() +
             " }}",
         "the template nests too deeply."},
        {"{{ 1" +
             [] {
                 std::string s;
                 for (int i = 0; i < 5000; ++i)
                     s += " + 1";
                 return s;
             }() +
             " }}",
         "the template nests too deeply."},
        {[] {
             std::string s;
             for (int i = 0; i < 500; ++i)
                 s += "{% if true %}";
             return s;
         }(),
         "the template nests too deeply."},
        {"{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}",
         "The template takes too many steps."},
        {"{% set ns = namespace(s='x') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% "
         "endfor %}",
         "The template produces too much text."},
        {"{{ 'x' * 9223372036854775807 }}", "The template produces too much text."},
        {"{% set ns = namespace(v=1) %}{% for i in range(1000) %}{% set ns.v = [ns.v] %}{% endfor "
         "%}",
         "A value is nested too deeply."},
        {"{% set ns = namespace() %}{% set ns.self = ns %}{{ ns }}",
         "A value is nested too deeply to convert to JSON."},
        {"{{ range(10000000) | length }}", "The template takes too many steps."},
        // A search costs the text's and the needle's length: a long near-miss needle in a long
        // text is no cheaper than reading both.
        {"{% set h = 'a' * 400000 %}{% set n = 'a' * 200000 ~ 'b' %}{% for i in range(100) "
         "%}{{ n in h }}{{ h.find(n) }}{{ h.count(n) }}{{ h.split(n) | length }}{{ "
         "h.replace(n, '') | length }}{% endfor %}",
         "The template takes too many steps."},
    };
    // Sources run to thousands of characters, so only the first 80 go into the trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.substr(0, 80));
        try {
            // A smaller budget than a real render gets, so the runaway cases end quickly.
            renderText(c.source, "{}", jinja::Budget{size_t{4} << 20, 50'000});
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& e) {
            // Matched as a substring because the full message also carries a prefix naming the
            // line.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A uniquely named folder under the system temporary directory, removed with everything in it when
// the object is destroyed.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string path =
            (std::filesystem::temp_directory_path() / "haldimere-find-XXXXXX").string();
        // mkdtemp overwrites the trailing XXXXXX in place, so it gets the string's writable
        // buffer, and a failure to create the folder throws.
        if (!mkdtemp(path.data())) throw std::runtime_error("mkdtemp failed");
        path_ = path;
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }
    // Creates or overwrites the file; binary mode writes the text byte for byte, with no newline
    // translation.
    void write(const char* name, const std::string& text) const {
        std::ofstream(path_ / name, std::ios::binary) << text;
    }

  private:
    std::filesystem::path path_;
};

// The order of lookup: the chat_template.jinja file, then tokenizer_config's chat_template as a
// string or as a list entry named "default", then chat_template.json. A list without a "default"
// entry falls through to the JSON file, and with none of these find gives nullopt.
TEST(ChatTemplateFind, TakesTheFirstSourceInOrder) {
    const struct {
        const char* label;
        const char* jinjaFile; // nullptr: absent
        const char* config;    // tokenizer_config.json contents
        const char* jsonFile;  // nullptr: absent
        const char* expected;  // render of an empty conversation; nullptr: no template
    } cases[] = {
        {"jinja file first", "from file", R"({"chat_template": "from config"})",
         R"({"chat_template": "from json"})", "from file"},
        {"config text", nullptr, R"({"chat_template": "from config"})",
         R"({"chat_template": "from json"})", "from config"},
        {"config list", nullptr,
         R"({"chat_template": [{"name": "tool_use", "template": "tools"}, {"name": "default", "template": "default one"}]})",
         nullptr, "default one"},
        {"config list without default", nullptr,
         R"({"chat_template": [{"name": "tool_use", "template": "tools"}]})",
         R"({"chat_template": "from json"})", "from json"},
        {"json file", nullptr, R"({"bos_token": "<s>"})", R"({"chat_template": "from json"})",
         "from json"},
        {"none", nullptr, R"({})", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TemporaryFolder folder;
        if (c.jinjaFile) folder.write("chat_template.jinja", c.jinjaFile);
        if (c.jsonFile) folder.write("chat_template.json", c.jsonFile);
        const auto found =
            ChatTemplate::find(folder.path(), nlohmann::ordered_json::parse(c.config));
        if (!c.expected) {
            EXPECT_FALSE(found.has_value());
            continue;
        }
        ASSERT_TRUE(found.has_value());
        // With no messages and null tools, each template here is plain text, so the render returns
        // that text and shows which source was taken.
        EXPECT_EQ(found->render(nlohmann::ordered_json::array(), nullptr, false,
                                nlohmann::ordered_json::object(), "", ""),
                  c.expected);
    }
}

// find parses the template as it loads it, so a syntax error surfaces from find, before any
// render.
TEST(ChatTemplateFind, ParseErrorsNameTheLine) {
    TemporaryFolder folder;
    folder.write("chat_template.jinja", "ok\n{% if %}");
    try {
        ChatTemplate::find(folder.path(), nlohmann::ordered_json::object());
        ADD_FAILURE() << "no error";
    } catch (const TemplateError& e) {
        EXPECT_STREQ(
            e.what(),
            "Chat template syntax error on line 2: expected an expression but found '%}'.");
    }
}

// render's arguments, in order, are the messages, the tools, add_generation_prompt, an object of
// extra globals, and the bos and eos tokens. Null tools leave tools undefined (length 0) and null
// extras leave reasoning_effort undefined, which renders empty.
TEST(ChatTemplateRender, PassesTheConversationAndSettings) {
    const auto chat = ChatTemplate::fromSource(
        "{{ bos_token }}{% for m in messages %}{{ m.role }}:{{ m.content }};{% endfor %}"
        "{{ add_generation_prompt }}|{{ tools is defined }}|{{ tools | length }}|{{ "
        "reasoning_effort }}|{{ eos_token }}");
    const auto messages = nlohmann::ordered_json::parse(R"([{"role": "user", "content": "hi"}])");
    EXPECT_EQ(chat.render(messages, nullptr, true,
                          nlohmann::ordered_json::parse(R"({"reasoning_effort": "low"})"), "<s>",
                          "</s>"),
              "<s>user:hi;true|false|0|low|</s>");
    EXPECT_EQ(chat.render(messages, nlohmann::ordered_json::parse(R"([{"name": "f"}])"), false,
                          nullptr, "", ""),
              "user:hi;false|true|1||");
}

} // namespace
