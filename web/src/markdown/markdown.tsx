// A model's Markdown answer shown as elements built one by one: headings, paragraphs, lists, quotes, code,
// tables, emphasis, code spans, links and images. Nothing from the answer is ever handed to the DOM as
// HTML: raw HTML stays visible text, a link is text followed by its address (a page that opens links of its
// text, the notices or the privacy policy, makes an https address a link it hands to the native side),
// images show their description unless the page gives an image loader (the workbench's notices fetch each
// image through the native side, which answers a data URL; the page never loads a remote image itself).
// Blocks and inline parts are keyed by their place: a streamed answer grows at its end, so the parts before
// it keep their elements.
import { Fragment, createContext, type ComponentChildren, type VNode } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';

type Inline = ComponentChildren;

const INLINE_SOURCE =
  /(`+)([\s\S]*?[^`])\1(?!`)|\*\*([\s\S]+?)\*\*|__([\s\S]+?)__|~~([\s\S]+?)~~|\*([^*\s][^*]*?)\*|_([^_\s][^_]*?)_|!\[([^\]]*)\]\(([^)\s]*)[^)]*\)|\[([^\]]+)\]\(([^)\s]*)[^)]*\)|\\([\\`*_{}[\]()#+\-.!~|<>])/g;

// Set by a page that opens the links of its text; without it a link is text followed by its address.
const LinkOpener = createContext<((href: string) => void) | null>(null);

// Set by a page that shows the images of its text: it turns an https address into a data URL, or fails.
const ImageLoader = createContext<((src: string) => Promise<string>) | null>(null);

function MarkdownImage({ src, alt }: { src: string; alt: string }) {
  const load = useContext(ImageLoader);
  const [data, setData] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const usable = Boolean(load) && /^https:\/\//i.test(src);
  useEffect(() => {
    if (!usable || !load) return;
    let live = true;
    setData(null);
    setFailed(false);
    load(src).then(
      (url) => live && url.startsWith('data:image/png;base64,') && setData(url),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [src, usable]);
  if (data) return <img class="md-img" src={data} alt={alt} />;
  return (
    <span class="md-image" title={failed ? '图片无法显示' : undefined}>
      {alt}
    </span>
  );
}

// A link the page will not open (no opener, or not https) is plain text followed by its address: drawn like
// a link it would look clickable and do nothing, and the reader could not see where it points.
function MarkdownLink({ href, label, children }: { href: string; label: string; children: ComponentChildren }) {
  const open = useContext(LinkOpener);
  if (!open || !/^https:\/\//i.test(href))
    return (
      <span>
        {children}
        {href && href !== label.trim() ? `（${href}）` : null}
      </span>
    );
  return (
    <a
      class="md-link"
      role="link"
      tabIndex={0}
      title={href}
      onClick={(event) => {
        event.preventDefault();
        open(href);
      }}
      onKeyDown={(event) => {
        if (event.key !== 'Enter') return;
        event.preventDefault();
        open(href);
      }}
    >
      {children}
    </a>
  );
}

export function renderInline(text: string): Inline[] {
  const out: Inline[] = [];
  let last = 0;
  // A pattern of this call's own: the nested calls for emphasis must not move this loop's position.
  const inline = new RegExp(INLINE_SOURCE.source, 'g');
  for (let match = inline.exec(text); match; match = inline.exec(text)) {
    if (match.index > last) out.push(text.slice(last, match.index));
    const [whole, , code, strong1, strong2, del, em1, em2, imageAlt, imageSrc, linkText, href, escaped] = match;
    const key = out.length;
    if (code !== undefined)
      out.push(
        <code key={key} class="md-code">
          {code.trim() || code}
        </code>,
      );
    else if (strong1 !== undefined || strong2 !== undefined) out.push(<strong key={key}>{renderInline(strong1 ?? strong2)}</strong>);
    else if (del !== undefined) out.push(<del key={key}>{renderInline(del)}</del>);
    else if (em1 !== undefined || em2 !== undefined) out.push(<em key={key}>{renderInline(em1 ?? em2)}</em>);
    else if (imageAlt !== undefined) out.push(<MarkdownImage key={key} src={imageSrc} alt={imageAlt} />);
    else if (linkText !== undefined)
      out.push(
        <MarkdownLink key={key} href={href} label={linkText}>
          {renderInline(linkText)}
        </MarkdownLink>,
      );
    else if (escaped !== undefined) out.push(escaped);
    else out.push(whole);
    last = match.index + whole.length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

function withBreaks(lines: string[]): Inline[] {
  const out: Inline[] = [];
  lines.forEach((line, index) => {
    if (index > 0) out.push(<br key={`br${index}`} />);
    out.push(<Fragment key={index}>{renderInline(line.trim())}</Fragment>);
  });
  return out;
}

const FENCE = /^\s{0,3}(```+|~~~+)(.*)$/;
const HEADING = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;
const RULE = /^\s{0,3}([-*_])(\s*\1){2,}\s*$/;
const BULLET = /^\s{0,3}([-*+]|\d{1,9}[.)])\s+(.*)$/;
const QUOTE = /^\s{0,3}>\s?(.*)$/;
const TABLE_RULE = /^\s*\|?\s*:?-{1,}:?\s*(\|\s*:?-{1,}:?\s*)*\|?\s*$/;

function cells(row: string): string[] {
  let inner = row.trim();
  if (inner.startsWith('|')) inner = inner.slice(1);
  if (inner.endsWith('|')) inner = inner.slice(0, -1);
  return inner.split('|').map((cell) => cell.trim());
}

export function renderMarkdown(markdown: string): VNode[] {
  const lines = markdown.replace(/\r\n?/g, '\n').split('\n');
  const blocks: VNode[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === '') {
      i++;
      continue;
    }
    const fence = FENCE.exec(line);
    if (fence) {
      const code: string[] = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith(fence[1])) code.push(lines[i++]);
      i++;
      blocks.push(
        <pre key={blocks.length} class="md-pre">
          <code>{code.join('\n')}</code>
        </pre>,
      );
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      const level = Math.min(heading[1].length + 2, 6);
      const Tag = `h${level}` as 'h3';
      blocks.push(
        <Tag key={blocks.length} class="md-heading">
          {renderInline(heading[2])}
        </Tag>,
      );
      i++;
      continue;
    }
    if (RULE.test(line)) {
      blocks.push(<hr key={blocks.length} class="md-rule" />);
      i++;
      continue;
    }
    if (QUOTE.test(line)) {
      const quoted: string[] = [];
      while (i < lines.length && QUOTE.test(lines[i])) quoted.push(QUOTE.exec(lines[i++])![1]);
      blocks.push(
        <blockquote key={blocks.length} class="md-quote">
          {renderMarkdown(quoted.join('\n'))}
        </blockquote>,
      );
      continue;
    }
    if (BULLET.test(line)) {
      const ordered = /^\s*\d/.test(line);
      const items: VNode[] = [];
      while (i < lines.length && BULLET.test(lines[i])) {
        const item = [BULLET.exec(lines[i++])![2]];
        while (i < lines.length && lines[i].trim() !== '' && !BULLET.test(lines[i]) && /^\s+/.test(lines[i]))
          item.push(lines[i++]);
        const task = /^\[([ xX])\]\s+(.*)$/.exec(item[0]);
        if (task) item[0] = task[2];
        items.push(
          <li key={items.length}>
            {task && <input type="checkbox" disabled checked={task[1] !== ' '} />}
            {withBreaks(item)}
          </li>,
        );
      }
      blocks.push(
        ordered ? (
          <ol key={blocks.length} class="md-list">
            {items}
          </ol>
        ) : (
          <ul key={blocks.length} class="md-list">
            {items}
          </ul>
        ),
      );
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && TABLE_RULE.test(lines[i + 1]) && lines[i + 1].includes('-')) {
      const head = cells(line);
      i += 2;
      const rows: string[][] = [];
      while (i < lines.length && lines[i].includes('|') && lines[i].trim() !== '') rows.push(cells(lines[i++]));
      blocks.push(
        <div key={blocks.length} class="md-table-wrap">
          <table class="md-table">
            <thead>
              <tr>
                {head.map((cell, column) => (
                  <th key={column}>{renderInline(cell)}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.map((row, index) => (
                <tr key={index}>
                  {row.map((cell, column) => (
                    <td key={column}>{renderInline(cell)}</td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>,
      );
      continue;
    }
    const paragraph: string[] = [];
    while (
      i < lines.length &&
      lines[i].trim() !== '' &&
      !FENCE.test(lines[i]) &&
      !HEADING.test(lines[i]) &&
      !BULLET.test(lines[i]) &&
      !QUOTE.test(lines[i]) &&
      !(paragraph.length > 0 && RULE.test(lines[i]))
    )
      paragraph.push(lines[i++]);
    blocks.push(
      <p key={blocks.length} class="md-p">
        {withBreaks(paragraph)}
      </p>,
    );
  }
  return blocks;
}

export function Markdown({
  text,
  onLink,
  onImage,
}: {
  text: string;
  onLink?: (href: string) => void;
  onImage?: (src: string) => Promise<string>;
}) {
  let body = <div class="md">{renderMarkdown(text)}</div>;
  if (onImage) body = <ImageLoader.Provider value={onImage}>{body}</ImageLoader.Provider>;
  return onLink ? <LinkOpener.Provider value={onLink}>{body}</LinkOpener.Provider> : body;
}
