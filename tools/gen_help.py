#!/usr/bin/env python3
"""Writes everything the tool knows of its commands from tools/kpaspnet.help, the one place they are
listed: the command table with its help texts (commands.c), the declarations of the commands' run
functions (commands.h), the man page, and the bash completion (from the template kpaspnet.bash.in).
Usage: gen_help.py SOURCE TABLE_OUT DECLS_OUT MAN_OUT BASH_TEMPLATE BASH_OUT VERSION"""
import sys


def parse(path):
    top = {"usage": [], "summary": ""}
    cmds, opts, secs = [], [], []
    cur = top
    for line in open(path, encoding="utf-8").read().split("\n"):
        if line.startswith("#"):
            continue
        if line.startswith("%"):
            key, _, rest = line[1:].partition(" ")
            if key == "command":
                name, lo, hi = rest.split()
                cur = {"name": name, "min": int(lo), "max": int(hi), "usage": [], "summary": "",
                       "examples": [], "text": [], "run": None, "needs": [], "alias": None}
                cmds.append(cur)
            elif key == "option":
                cur = {"spec": rest, "text": []}
                opts.append(cur)
            elif key == "section":
                cur = {"title": rest, "text": []}
                secs.append(cur)
            elif key == "usage":
                cur["usage"].append(rest)
            elif key == "summary":
                cur["summary"] = rest
            elif key == "example":
                cur["examples"].append(rest)
            elif key == "run":
                cur["run"], *cur["needs"] = rest.split()
                bad = set(cur["needs"]) - {"transport", "path"}
                if bad:
                    sys.exit("%s: %%run of %s: unknown need %s" % (path, cur["name"], " ".join(sorted(bad))))
            elif key == "alias":
                cur["alias"] = rest
            continue
        if line.strip() and "text" in cur:
            cur["text"].append(line)
    return top, cmds, opts, secs


def c_str(s):
    out = s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return '"' + out + '"'


def wrap(words, width, indent):
    lines, cur = [], ""
    for w in words.split():
        if cur and len(cur) + 1 + len(w) > width:
            lines.append(cur)
            cur = w
        else:
            cur = cur + " " + w if cur else w
    if cur:
        lines.append(cur)
    return "".join(indent + l + "\n" for l in lines)


def cmd_text(c):
    s = "".join("Usage: " + u + "\n" for u in c["usage"])
    s += "\n" + c["summary"][0].upper() + c["summary"][1:] + ".\n"
    if c["text"]:
        s += "\n" + wrap(" ".join(c["text"]), 100, "")
    if c["examples"]:
        s += "\nExamples:\n" + "".join("  " + e + "\n" for e in c["examples"])
    s += "\nOptions: see 'kpaspnet --help'.\n"
    return s


def short(usage):
    """The usage line without "kpaspnet" and "[OPTIONS]"."""
    return usage.replace("kpaspnet ", "", 1).replace("[OPTIONS] ", "", 1)


def global_text(top, cmds, opts, secs):
    s = "Usage: " + top["usage"][0] + "\n\nkpaspnet: " + top["summary"] + ".\n\nCommands:\n"
    for c in cmds:
        u = short(c["usage"][0])
        s += ("  %-22s %s\n" % (u, c["summary"])) if len(u) <= 22 else ("  %s\n%s%s\n" % (u, " " * 25, c["summary"]))
    s += "\nURL is the source's folder URL (http or https); PATH and FOLDER are paths below it, as the\n" \
         "\"path\" of a listed item gives them. 'kpaspnet help COMMAND' tells more of one command.\n\nOptions:\n" \
         "(short ones bundle, as -Rq; a long one may be cut to any unique start, as --form; a value follows\n" \
         "as --name VALUE or --name=VALUE)\n"
    for o in opts:
        body = wrap(" ".join(o["text"]), 75, " " * 25)
        if len(o["spec"]) <= 22:
            s += "  %-22s %s" % (o["spec"], body[25:])
        else:
            s += "  " + o["spec"] + "\n" + body
    for sec in secs:
        s += "\n" + sec["title"][0] + sec["title"][1:].lower() + ":\n" + "".join(l + "\n" for l in sec["text"])
    return s


def roff(s):
    s = s.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + s if s.startswith(".") or s.startswith("'") else s


def man(top, cmds, opts, secs, version):
    m = ['.TH KPASPNET 1 "" "kpaspnet %s" "User Commands"' % version, ".SH NAME",
         "kpaspnet \\- " + roff(top["summary"]), ".SH SYNOPSIS"]
    for c in cmds:
        for u in c["usage"]:
            m += [".br", ".B " + roff(u)]
    m += [".SH DESCRIPTION",
          roff("kpaspnet reads the automatic directory-listing pages that web servers publish (nginx "
               "autoindex, Apache mod_autoindex, ASP.NET Core directory browsing and others) and turns "
               "them into entries with name, type, size and modification time."),
          ".PP", roff("URL is the source's folder URL (http or https); PATH and FOLDER are paths below it, "
                      "as the \"path\" of a listed item gives them."), ".SH COMMANDS"]
    for c in cmds:
        m += [".TP", ".B " + roff(short(c["usage"][0])), roff(c["summary"][0].upper() +
                                                                         c["summary"][1:] + ".")]
        if c["text"]:
            m += [roff(" ".join(c["text"]))]
        for e in c["examples"]:
            m += [".IP", ".nf", roff(e), ".fi"]
    m += [".SH OPTIONS", roff("Short options bundle (-Rq); a long option may be cut to any unique start of its "
                               "name (--form); a value follows as --name VALUE or --name=VALUE.")]
    for o in opts:
        m += [".TP", ".B " + roff(o["spec"]), roff(" ".join(o["text"]))]
    for sec in secs:
        m += [".SH " + sec["title"]]
        for l in sec["text"]:
            m += [roff(l), ".br"]
    m += [".SH SEE ALSO", "curl(1), rclone(1)"]
    return "\n".join(m) + "\n"


def c_table(top, cmds, opts, secs):
    t = ["/* Written by gen_help.py from kpaspnet.help: edit that file, not this one. */", '#include "cli.h"', "",
         "const char cli_help_global[] = " + c_str(global_text(top, cmds, opts, secs)) + ";", "",
         "const struct cli_command cli_commands[] = {"]
    for c in cmds:
        needs = " | ".join("CMD_" + n.upper() for n in c["needs"]) or "0"
        t.append("    {%s, %s, %s, %s, %d, %d, %s, %s, %s}," % (
            c_str(c["name"]), c_str(c["alias"]) if c["alias"] else "NULL", c["run"] or "NULL", needs, c["min"],
            c["max"], c_str(c["summary"]), c_str("".join("Usage: " + u + "\n" for u in c["usage"])),
            c_str(cmd_text(c))))
    t += ["};", "const size_t cli_ncommands = sizeof cli_commands / sizeof cli_commands[0];"]
    return "\n".join(t) + "\n"


def c_decls(cmds):
    runs = [c["run"] for c in cmds if c["run"]]
    return ("/* Written by gen_help.py from kpaspnet.help: the run functions its %run lines name. */\n" +
            "".join("cli_run_fn %s;\n" % r for r in runs))


def option_words(spec):
    """The option names of a spec: "-o FILE, --output FILE" -> ["-o", "--output"]; "--" names none."""
    return [w.split()[0] for w in spec.split(", ") if w.split()[0] != "--"]


def valued_words(spec):
    """The option names of a spec that take a value: "-o FILE, --output FILE" -> ["-o", "--output"]."""
    return [w.split()[0] for w in spec.split(", ") if len(w.split()) > 1]


def bash(template, cmds, opts):
    names = []
    for c in cmds:
        names += [c["name"]] + ([c["alias"]] if c["alias"] else [])
    words = [w for o in opts for w in option_words(o["spec"])]
    valued = [w for o in opts for w in valued_words(o["spec"])]
    choices = "".join("        %s) COMPREPLY=($(compgen -W \"%s\" -- \"$cur\")); return ;;\n" %
                      (o["spec"].split()[0], o["spec"].split()[1].replace("|", " "))
                      for o in opts if len(o["spec"].split()) == 2 and "|" in o["spec"])
    out = open(template, encoding="utf-8").read()
    for key, val in (("@COMMANDS@", " ".join(names)), ("@OPTIONS@", " ".join(words)), ("@CHOICES@\n", choices),
                     ("@VALUED@", "|".join(valued))):
        if key not in out:
            sys.exit("%s: no %s" % (template, key.strip()))
        out = out.replace(key, val)
    return out


def main():
    src, table, decls, manpage, template, completion, version = sys.argv[1:8]
    top, cmds, opts, secs = parse(src)
    outputs = ((table, c_table(top, cmds, opts, secs)), (decls, c_decls(cmds)),
               (manpage, man(top, cmds, opts, secs, version)), (completion, bash(template, cmds, opts)))
    for path, text in outputs:
        open(path, "w", encoding="utf-8").write(text)


main()
