// The program's tray menu as a StatusNotifier host reaches it on the session bus: the item the program's own bus
// connection exports, its "Menu" property, the menu's layout and a click on one of its items, through gdbus.
import { execFileSync } from 'node:child_process';

const gdbus = (...args) => execFileSync('gdbus', ['call', '--session', ...args], { encoding: 'utf8' }).trim();
const bus = (method, ...args) => gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
  '--method', `org.freedesktop.DBus.${method}`, ...args);

export class TrayMenu {
  /** The menu of the StatusNotifierItem that the process `pid` exports; fails when it exports none. */
  static find(pid) {
    const names = [...bus('ListNames').matchAll(/'(:[\d.]+)'/g)].map((m) => m[1]);
    const name = names.find((n) => {
      try {
        return Number(/uint32 (\d+)/.exec(bus('GetConnectionUnixProcessID', n))?.[1]) === pid;
      } catch {
        return false; // gone meanwhile
      }
    });
    if (!name) throw new Error(`process ${pid} has no connection on the session bus`);
    // The object that implements the item's interface, from the connection's object tree.
    const tree = execFileSync('gdbus', ['introspect', '--session', '--dest', name, '--object-path', '/', '--recurse'],
      { encoding: 'utf8' });
    let node = null;
    let item = null;
    for (const line of tree.split('\n')) {
      const opened = /^\s*node (\/\S*) \{/.exec(line);
      if (opened) node = opened[1];
      if (/interface org\.kde\.StatusNotifierItem \{/.test(line)) item = node;
    }
    if (!item) throw new Error(`process ${pid} exports no StatusNotifierItem`);
    const menu = /objectpath '([^']+)'/.exec(gdbus('--dest', name, '--object-path', item,
      '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu'))?.[1];
    if (!menu) throw new Error(`the item ${item} names no menu`);
    const found = new TrayMenu();
    found.name = name;
    found.path = menu;
    return found;
  }

  /** The menu's items as { id, label, enabled }, in order (separators have no label). */
  items() {
    const layout = gdbus('--dest', this.name, '--object-path', this.path, '--method', 'com.canonical.dbusmenu.GetLayout',
      '--', '0', '-1', '@as []');
    return [...layout.matchAll(/<\((\d+), \{([^}]*)\}/g)].map(([, id, props]) => ({
      id: Number(id),
      label: /'label': <'((?:[^'\\]|\\.)*)'>/.exec(props)?.[1] ?? null,
      enabled: !/'enabled': <false>/.test(props),
    }));
  }

  /** Clicks the enabled item labelled `label` as the user's pointer on the tray host's menu would. */
  click(label) {
    const item = this.items().find((i) => i.label === label && i.enabled);
    if (!item) throw new Error(`no enabled tray item "${label}" in ${JSON.stringify(this.items())}`);
    gdbus('--dest', this.name, '--object-path', this.path, '--method', 'com.canonical.dbusmenu.Event',
      '--', String(item.id), 'clicked', '<int32 0>', '0');
  }
}
