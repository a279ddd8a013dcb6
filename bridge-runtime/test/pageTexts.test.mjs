// The studio page, the listen page and the relay's PIN form say nothing
// that is not in their table of texts: Chromium parses each page's HTML as
// written (no script of it runs), and every text it would show, in the
// document or in an attribute a person sees or hears, must be a value of
// the table. The studio page fills its elements from the table by the key
// each one names (data-text, data-text-<attribute>), so there the key must
// hold that very text; the listen page's first paint and the PIN form
// (written from its table by the relay) may show only texts of their
// tables, and the form after a wrong PIN shows them all.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { launchHeadlessChromium } from '../e2e/chromiumBrowser.mjs';
import { texts as studioTexts } from '../bridge/studio/page/texts.js';
import { texts as listenTexts } from '../page/texts.js';
import { pinForm } from '../relay/pinGate.mjs';
import { relayTexts } from '../relay/texts.mjs';
import { noChromium } from './browserSkips.mjs';

const runtime = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const studioHtml = fs.readFileSync(path.join(runtime, 'bridge', 'studio', 'page', 'studio.html'), 'utf8');
const listenHtml = fs.readFileSync(path.join(runtime, 'page', 'listen.html'), 'utf8');

// The table's texts (its functions and groups are the script's to use).
const sentences = (table) => Object.fromEntries(Object.entries(table).filter(([, value]) => typeof value === 'string'));

const cases = [
  { name: 'the studio page', html: studioHtml, table: sentences(studioTexts), keyed: true },
  { name: 'the listen page', html: listenHtml, table: sentences(listenTexts) },
  { name: 'the relay\'s PIN form', html: pinForm(false), table: relayTexts.pinForm },
  { name: 'the relay\'s PIN form after a wrong PIN', html: pinForm(true), table: relayTexts.pinForm, showsAll: true },
];

// Runs in the page: every non-blank text node outside scripts and styles,
// and every seen or spoken attribute, with the key its element names.
function shownTexts() {
  const shown = [];
  const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const element = node.parentElement;
    if (node.data.trim() === '' || element.closest('script, style')) continue;
    shown.push({ text: node.data.trim(), whole: element.textContent.trim(), key: element.getAttribute('data-text') });
  }
  for (const name of ['placeholder', 'aria-label', 'title', 'alt']) {
    for (const element of document.querySelectorAll(`[${name}]`)) {
      const text = element.getAttribute(name);
      shown.push({ text, whole: text, key: element.getAttribute(`data-text-${name}`), attribute: name });
    }
  }
  const keys = [];
  for (const element of document.querySelectorAll('*')) {
    for (const attribute of element.attributes) if (attribute.name.startsWith('data-text')) keys.push(attribute.value);
  }
  return { shown, keys };
}

describe('page texts come from their table', { skip: noChromium }, () => {
  let browser;
  before(async () => {
    browser = await launchHeadlessChromium();
  });
  after(() => browser?.close());

  for (const { name, html, table, keyed = false, showsAll = false } of cases) {
    it(`${name} shows no text outside its table`, async () => {
      const page = await browser.newPage({ javaScriptEnabled: false });
      try {
        await page.setContent(html);
        const { shown, keys } = await page.evaluate(shownTexts);
        assert.ok(shown.length >= 3, `${shown.length} texts found`);
        const values = Object.values(table);
        const strays = shown.filter(({ text, whole, key }) => (keyed ? !(text === whole && table[key] === text) : !values.includes(text)));
        assert.deepEqual(strays, [], 'texts written into the HTML instead of taken from the table');
        assert.deepEqual(keys.filter((key) => !(key in table)), [], 'keys the table does not hold');
        if (showsAll) assert.deepEqual(new Set(shown.map(({ text }) => text)), new Set(values));
      } finally {
        await page.close();
      }
    });
  }
});
