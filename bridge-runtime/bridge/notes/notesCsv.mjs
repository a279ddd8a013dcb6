// A session's notes as a spreadsheet: CSV (RFC 4180: a header row, fields
// quoted where they hold a comma, a quote or a line break, CRLF between
// rows, UTF-8 with a byte order mark so spreadsheets read the accents).
// What listeners wrote is theirs, not formulas: a cell that begins with
// =, +, -, @ (or a tab or carriage return) is written with a ' before it,
// so a spreadsheet shows it as text instead of running it. The writing is
// csv-stringify's, which quotes and neutralises as above.
import { stringify } from 'csv-stringify/sync';

const fixed = (value, digits) => (value === null || value === undefined ? '' : Number(value.toFixed(digits)));

// texts: the studio's table (the columns, yes and no).
export function notesCsv(notes, texts) {
  const rows = notes.map(({ id, at, name, text, position, done }) => {
    const p = position ?? {};
    return [
      id, fixed(p.seconds, 3), p.bar ?? '', fixed(p.beat, 3), fixed(p.ppq, 3), fixed(p.bpm, 3),
      p.numerator && p.denominator ? `${p.numerator}/${p.denominator}` : '',
      name, text, done ? texts.csvYes : texts.csvNo, new Date(at).toISOString(),
    ];
  });
  return stringify([texts.csvColumns, ...rows], { escape_formulas: true, bom: true, record_delimiter: 'windows' });
}
