#!/usr/bin/env python3
"""Reads a Prometheus text exposition on standard input with the
prometheus_client parser and prints what it understood: one line
"TYPE <family> <type>" per family, then one line per sample,
"<name>{<label>="<value>",...} <value>" with the labels sorted.
Exits 1 with the parser's complaint when the text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.read()
    out = []
    try:
        for fam in text_string_to_metric_families(text):
            out.append("TYPE %s %s" % (fam.name, fam.type))
            for s in fam.samples:
                labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(s.labels.items()))
                value = int(s.value) if float(s.value).is_integer() else s.value
                out.append("%s{%s} %s" % (s.name, labels, value))
    except Exception as e:  # the parser's complaint is the answer
        print("parse error: %s" % e)
        return 1
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
