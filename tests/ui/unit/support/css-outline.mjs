// A small outline parser for our own style sheets: enough to see which rules
// sit in which at-rule (layers, media, container queries), which selectors a
// sheet has and which custom properties it sets. Not a general CSS parser:
// our sheets have no nesting inside style rules and no braces in strings.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const uiDir = fileURLToPath(new URL('../../../../ui/', import.meta.url));

export function readSheet(name) {
  return readFileSync(`${uiDir}${name}`, 'utf8');
}

const BLOCK_AT_RULES = new Set(['media', 'supports', 'layer', 'container', 'keyframes']);

/** Parses text into nodes: { type: 'statement' | 'at' | 'rule', ... }. */
export function outline(text) {
  const source = text.replace(/\/\*[\s\S]*?\*\//g, '');
  let pos = 0;
  const parseList = (untilBrace) => {
    const nodes = [];
    for (;;) {
      while (pos < source.length && /\s/.test(source[pos])) pos++;
      if (pos >= source.length) {
        if (untilBrace) throw new Error('unclosed block');
        return nodes;
      }
      if (source[pos] === '}') {
        if (!untilBrace) throw new Error(`stray } at ${pos}`);
        pos++;
        return nodes;
      }
      const nextBrace = source.indexOf('{', pos);
      const nextSemi = source.indexOf(';', pos);
      if (source[pos] === '@' && nextSemi !== -1 && (nextBrace === -1 || nextSemi < nextBrace)) {
        const statement = source.slice(pos, nextSemi).trim();
        nodes.push({ type: 'statement', name: statement.match(/^@([\w-]+)/)[1], prelude: statement.replace(/^@[\w-]+\s*/, '') });
        pos = nextSemi + 1;
        continue;
      }
      if (nextBrace === -1) throw new Error(`expected { after ${source.slice(pos, pos + 40)}`);
      const head = source.slice(pos, nextBrace).trim();
      pos = nextBrace + 1;
      const at = head.match(/^@([\w-]+)\s*([\s\S]*)$/);
      if (at && BLOCK_AT_RULES.has(at[1])) {
        nodes.push({ type: 'at', name: at[1], prelude: at[2].trim(), children: parseList(true) });
      } else {
        const end = source.indexOf('}', pos);
        if (end === -1) throw new Error('unclosed rule');
        nodes.push({ type: 'rule', selector: head, body: source.slice(pos, end).trim() });
        pos = end + 1;
      }
    }
  };
  return parseList(false);
}

/** Every style rule with the chain of at-rules around it. */
export function rules(nodes, context = []) {
  const out = [];
  for (const node of nodes) {
    if (node.type === 'rule') out.push({ ...node, context });
    else if (node.type === 'at') out.push(...rules(node.children, [...context, `@${node.name} ${node.prelude}`]));
  }
  return out;
}

/** Custom properties a declaration block sets. */
export function customProperties(body) {
  return [...body.matchAll(/(?:^|;)\s*(--[\w-]+)\s*:/g)].map((m) => m[1]);
}
